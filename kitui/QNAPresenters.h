#pragma once
// Every alert, sheet, file chooser and verification prompt of the windows goes through one small presenter
// interface per kind, so a test can answer it (press a button, type a password, choose a file) without a
// screen. The application installs the real presenters (the defaults); tests install the scripted ones.
//
// Main thread only. Completions run on the main thread, once.
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Secret.h"

class QWidget;
class ZNMSheetModal;
class ZNMSheetModalWithStep;

// ---- Alerts ----

struct QNAAlert {
  enum class Style { Informational, Warning, Critical };
  QString messageText;
  QString informativeText;
  QStringList buttonTitles;  // empty: "OK"
  // The button Return presses. A confirmation of something that cannot be undone (a deletion, a reset, a
  // restore over the vault) makes its safe button the default: kSafeDefault picks the last one, "Cancel".
  int defaultButton = 0;
  static constexpr int kSafeDefault = -1;
  Style style = Style::Warning;
};

class QNAAlertPresenter {
 public:
  virtual ~QNAAlertPresenter() = default;
  // completion gets the index of the pressed button (0 first).
  virtual void presentAlert(QWidget* parent, const QNAAlert& alert, std::function<void(int button)> completion) = 0;
};

// ---- Sheets ----

class QNASheetPresenter {
 public:
  virtual ~QNASheetPresenter() = default;
  // Shows the sheet on the parent window, or as a panel when there is no parent.
  virtual void presentSheet(QWidget* parent, std::shared_ptr<ZNMSheetModal> sheet) = 0;
  virtual void presentStepSheet(QWidget* parent, std::shared_ptr<ZNMSheetModalWithStep> sheet) = 0;
};

// ---- File choosers ----

struct QNAFileChooserOptions {
  enum class Mode { OpenFile, OpenFolder, SaveFile };
  Mode mode = Mode::OpenFile;
  QString title;
  QString directory;
  QString suggestedName;     // save only
  QStringList nameFilters;   // "Orvalo backups (*.orvalobackup)"
};

class QNAFileChooserPresenter {
 public:
  virtual ~QNAFileChooserPresenter() = default;
  // completion gets the chosen path, or nothing when the user cancelled.
  virtual void chooseFile(QWidget* parent, const QNAFileChooserOptions& options,
                          std::function<void(std::optional<std::string> path)> completion) = 0;
};

// ---- Verification (the user proves who they are with the master password) ----

struct QNAVerificationRequest {
  QString title;
  QString subtitle;
  QString confirmButtonTitle;
};

class QNAVerificationPresenter {
 public:
  virtual ~QNAVerificationPresenter() = default;
  // check is asked for each password typed: true ends the prompt with success; false keeps it up (the prompt
  // says so). completion: true when verified, false when cancelled.
  virtual void verify(QWidget* parent, const QNAVerificationRequest& request,
                      std::function<bool(const orv::SecretString& password)> check,
                      std::function<void(bool verified)> completion) = 0;
};

// ---- The installed presenters ----

namespace QNAPresenters {
QNAAlertPresenter& alerts();
QNASheetPresenter& sheets();
QNAFileChooserPresenter& fileChoosers();
QNAVerificationPresenter& verification();
// nullptr restores the real presenter of that kind.
void setAlertPresenter(std::shared_ptr<QNAAlertPresenter> presenter);
void setSheetPresenter(std::shared_ptr<QNASheetPresenter> presenter);
void setFileChooserPresenter(std::shared_ptr<QNAFileChooserPresenter> presenter);
void setVerificationPresenter(std::shared_ptr<QNAVerificationPresenter> presenter);
}  // namespace QNAPresenters

// ---- The real presenters: window-modal dialogs on the parent ----

class QNARealAlertPresenter : public QNAAlertPresenter {
 public:
  void presentAlert(QWidget* parent, const QNAAlert& alert, std::function<void(int)> completion) override;
};

class QNARealSheetPresenter : public QNASheetPresenter {
 public:
  void presentSheet(QWidget* parent, std::shared_ptr<ZNMSheetModal> sheet) override;
  void presentStepSheet(QWidget* parent, std::shared_ptr<ZNMSheetModalWithStep> sheet) override;
};

class QNARealFileChooserPresenter : public QNAFileChooserPresenter {
 public:
  void chooseFile(QWidget* parent, const QNAFileChooserOptions& options,
                  std::function<void(std::optional<std::string>)> completion) override;
};

// A password sheet: the check runs on each confirm; a wrong password keeps the sheet up and says so.
class QNARealVerificationPresenter : public QNAVerificationPresenter {
 public:
  void verify(QWidget* parent, const QNAVerificationRequest& request,
              std::function<bool(const orv::SecretString&)> check, std::function<void(bool)> completion) override;
};

// ---- The scripted presenters for tests: they record what was asked and answer when told ----

class QNAScriptedAlertPresenter : public QNAAlertPresenter {
 public:
  void presentAlert(QWidget* parent, const QNAAlert& alert, std::function<void(int)> completion) override;
  const std::vector<QNAAlert>& presented() const { return presented_; }
  bool hasPending() const { return !pending_.empty(); }
  // Presses the button of the oldest unanswered alert.
  void answer(int button);

 private:
  std::vector<QNAAlert> presented_;
  std::deque<std::function<void(int)>> pending_;
};

class QNAScriptedSheetPresenter : public QNASheetPresenter {
 public:
  // Sheets are really shown on the parent (tests run on the offscreen platform), and kept for the test to
  // drive with QTest or the sheet's own operations.
  void presentSheet(QWidget* parent, std::shared_ptr<ZNMSheetModal> sheet) override;
  void presentStepSheet(QWidget* parent, std::shared_ptr<ZNMSheetModalWithStep> sheet) override;
  const std::vector<std::shared_ptr<ZNMSheetModal>>& sheets() const { return sheets_; }
  const std::vector<std::shared_ptr<ZNMSheetModalWithStep>>& stepSheets() const { return stepSheets_; }
  std::shared_ptr<ZNMSheetModal> last() const { return sheets_.empty() ? nullptr : sheets_.back(); }

 private:
  std::vector<std::shared_ptr<ZNMSheetModal>> sheets_;
  std::vector<std::shared_ptr<ZNMSheetModalWithStep>> stepSheets_;
};

class QNAScriptedFileChooserPresenter : public QNAFileChooserPresenter {
 public:
  void chooseFile(QWidget* parent, const QNAFileChooserOptions& options,
                  std::function<void(std::optional<std::string>)> completion) override;
  const std::vector<QNAFileChooserOptions>& asked() const { return asked_; }
  bool hasPending() const { return !pending_.empty(); }
  // Answers the oldest open chooser with the path, or as cancelled.
  void answer(std::optional<std::string> path);

 private:
  std::vector<QNAFileChooserOptions> asked_;
  std::deque<std::function<void(std::optional<std::string>)>> pending_;
};

class QNAScriptedVerificationPresenter : public QNAVerificationPresenter {
 public:
  void verify(QWidget* parent, const QNAVerificationRequest& request,
              std::function<bool(const orv::SecretString&)> check, std::function<void(bool)> completion) override;
  const std::vector<QNAVerificationRequest>& asked() const { return asked_; }
  bool hasPending() const { return !pending_.empty(); }
  // Types a password into the oldest open prompt: true when the check accepted it (the prompt then ends).
  bool typePassword(const orv::SecretString& password);
  // Cancels the oldest open prompt.
  void cancel();

 private:
  struct Pending {
    std::function<bool(const orv::SecretString&)> check;
    std::function<void(bool)> completion;
  };
  std::vector<QNAVerificationRequest> asked_;
  std::deque<Pending> pending_;
};
