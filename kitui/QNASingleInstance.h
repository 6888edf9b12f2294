#pragma once
// One instance per user. The first start listens on a local socket named after the user id (in the user's
// private runtime folder, the socket itself 0700); a later start hands its arguments (URLs, files,
// --hidden) to it and exits. The running instance accepts only peers of its own user.
//
// Main thread only (the server's connections are served on the Qt loop).
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

class QNASingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    Primary,     // this process is the running instance and listens
    HandedOver,  // another instance runs and took the arguments
    Failed,      // neither: the socket could not be made (logged)
  };

  explicit QNASingleInstance(QString serverPath = defaultServerPath(), QObject* parent = nullptr);
  ~QNASingleInstance() override;

  // $XDG_RUNTIME_DIR/orvalo-<uid>, or the temporary folder when the runtime folder is not set.
  static QString defaultServerPath();

  Role start(const QStringList& arguments, int timeoutMs = 5000);
  QString serverPath() const { return serverPath_; }

 Q_SIGNALS:
  // Arguments handed over by a later start.
  void argumentsReceived(const QStringList& arguments);

 private:
  bool handOver(const QStringList& arguments, int timeoutMs);
  void serve();

  QString serverPath_;
  QLocalServer server_;
};
