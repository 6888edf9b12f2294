// A second process on the X display for the clipboard test: "copy-concealed TEXT" and "copy TEXT" put the
// text on the clipboard through the shell's helpers and keep serving it; "read" prints what another process
// sees on the clipboard: one line per offered type, with the marker values.
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QMimeData>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "manager/VTDataManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "shell/VTMWindowHelpers.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc >= 3 && (std::strcmp(argv[1], "copy-concealed") == 0 || std::strcmp(argv[1], "copy") == 0)) {
    const QString text = QString::fromLocal8Bit(argv[2]);
    if (std::strcmp(argv[1], "copy") == 0)
      VTMCopyStringToPasteboard(text);
    else
      VTMCopyConcealedStringToPasteboard(text);
    // Said once the event loop has run, so the selection's ownership has reached the X server.
    QTimer::singleShot(0, &application, [] {
      std::printf("copied\n");
      std::fflush(stdout);
    });
    QTimer::singleShot(30000, &application, &QCoreApplication::quit);
    return QApplication::exec();
  }
  // "expire TEXT MS", "lock TEXT MS" and "quit TEXT MS": a secret copy that leaves after MS instead of its 90 s,
  // at a lock posted after MS, or at a quit after MS; after the quit the process stays on the display for 10 s
  // more, still answering for the clipboard, as a clipboard manager saving it at the quit would find it.
  if (argc >= 4 && (std::strcmp(argv[1], "expire") == 0 || std::strcmp(argv[1], "lock") == 0 ||
                    std::strcmp(argv[1], "quit") == 0)) {
    const std::string mode = argv[1];
    const int ms = std::atoi(argv[3]);
    if (mode == "expire")
      VTMSetPasteboardSchedulerForTesting([ms](std::chrono::milliseconds, std::function<void()> run) {
        QTimer::singleShot(ms, qApp, std::move(run));
      });
    VTMCopyConcealedStringToPasteboard(QString::fromLocal8Bit(argv[2]));
    QTimer::singleShot(0, &application, [] {
      std::printf("copied\n");
      std::fflush(stdout);
    });
    if (mode == "lock")
      QTimer::singleShot(ms, &application, [] {
        orv::NotificationCenter::defaultCenter().post(kVTDataManagerMainStoreLockedNotification, nullptr);
      });
    QTimer::singleShot(mode == "quit" ? ms : 30000, &application, &QCoreApplication::quit);
    const int status = QApplication::exec();
    if (mode == "quit") {
      std::printf("quit\n");
      std::fflush(stdout);
      QEventLoop stay;
      QTimer::singleShot(10000, &stay, &QEventLoop::quit);
      stay.exec();
    }
    return status;
  }
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data) return 1;
    for (const QString& format : data->formats()) {
      if (format == QStringLiteral("text/plain"))
        std::printf("text/plain=%s\n", data->text().toUtf8().constData());
      else if (format.startsWith(QStringLiteral("org.nspasteboard")) || format.startsWith(QStringLiteral("x-kde")))
        std::printf("%s=%s\n", qPrintable(format), data->data(format).constData());
      else
        std::printf("%s\n", qPrintable(format));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: shell_clipboard_probe copy-concealed TEXT | copy TEXT | read | expire|lock|quit TEXT MS\n");
  return 2;
}
