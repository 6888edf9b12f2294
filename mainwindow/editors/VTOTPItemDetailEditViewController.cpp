/*
 * Fills one row with a one-time-password setting and switches it between a covered, disabled state
 * and an editable one. addOTP opens a sheet around a drop view: images go through processQRImage
 * to otpURLcompleted, while the two text buttons leave that sheet for a second one whose OK
 * handler fills the row itself. Both routes end in configureOTPField followed by markChanged.
 * otpModal_ and textModal_ hold the open sheets, and their callbacks reach the editor through a
 * guarded pointer because a sheet may outlive it.
 */
#include "mainwindow/editors/VTOTPItemDetailEditViewController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "kit/QNString.h"
#include "kitui/QNAPresenters.h"
#include "kitui/ZNMSheetModal.h"
#include "mainwindow/editors/VTMQRCodeReader.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTOneTimePassword.h"

namespace {

// Keeps the cover button over the whole row.
class CoverButtonSizer : public QObject {
 public:
  // The button is the parent, so the filter is deleted along with it and needs no other owner.
  CoverButtonSizer(QWidget* row, QPushButton* button) : QObject(button), button_(button) {
    row->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      // The cast holds because the filter is installed on the row alone.
      auto* row = static_cast<QWidget*>(watched);
      button_->setGeometry(row->rect());
      // Keeps the button above the row's other children, so that it gets the clicks.
      button_->raise();
    }
    // False lets the row handle its own resize as well.
    return false;
  }

 private:
  QPushButton* button_;
};

}  // namespace

VTOTPItemDetailEditViewController::VTOTPItemDetailEditViewController(QWidget* parent)
    : VTItemDetailEditViewController(parent) {}

VTOTPItemDetailEditViewController::~VTOTPItemDetailEditViewController() {
  if (otpConfigView_) otpConfigView_->setDelegate(nullptr);
  // The braces copy both shared pointers, so a sheet stays alive through dismiss even if a
  // callback resets the member.
  for (const auto& sheet : {otpModal_, textModal_}) {
    if (!sheet) continue;
    // Disconnected before dismissing, so that the finished handler does not run on an editor that
    // is being destroyed.
    if (sheet->window()) QObject::disconnect(sheet->window(), nullptr, this, nullptr);
    sheet->dismiss();
  }
}

VTMLabeledTextFieldCellViewEditable* VTOTPItemDetailEditViewController::otpField() const {
  return qobject_cast<VTMLabeledTextFieldCellViewEditable*>(existingFieldForSection("otp"));
}

QPushButton* VTOTPItemDetailEditViewController::coverButton(VTMLabeledTextFieldCellViewEditable* row) {
  if (!row) return nullptr;
  // Finds the button by the object name given in createOTPField; the two strings have to stay
  // equal.
  return row->findChild<QPushButton*>(QStringLiteral("coverButton"), Qt::FindDirectChildrenOnly);
}

VTMLabeledTextFieldCellViewEditable* VTOTPItemDetailEditViewController::createOTPField() {
  auto* row = VTMLabeledTextFieldCellViewEditable::cell();
  row->setTitle(tr("One-Time Password"));
  row->setIconName(QStringLiteral("icon-otp"));
  auto* cover = new QPushButton(row);
  cover->setObjectName(QStringLiteral("coverButton"));
  cover->setProperty("tag", kCoverButtonTag);
  cover->setFlat(true);
  cover->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  cover->setCursor(Qt::PointingHandCursor);
  cover->setAccessibleName(tr("Configure One-Time Password"));
  // The sizer acts only on later resizes, so the first geometry is set here.
  cover->setGeometry(row->rect());
  new CoverButtonSizer(row, cover);
  connect(cover, &QPushButton::clicked, this, [this] { addOTP(); });
  row->contentTextField()->setPlaceholderText(tr("Click to configure One-Time Password"));
  watchTextField(row->contentTextField());
  row->actionButton()->setIcon(VTMFieldImage(QStringLiteral("button-remove"), this));
  row->actionButton()->setToolTip(tr("Delete One-Time Password"));
  row->actionButton()->setAccessibleName(tr("Delete One-Time Password"));
  connect(row->actionButton(), &QPushButton::clicked, this, [this] { deleteOTP(); });
  return row;
}

void VTOTPItemDetailEditViewController::configureOTPField(VTMLabeledTextFieldCellViewEditable* row,
                                                          const std::optional<QString>& otpURL) {
  if (!row) return;
  row->setValue(otpURL);
  // Shows the start of a long URL instead of its end.
  row->contentTextField()->setCursorPosition(0);
  const bool configured = otpURL.has_value();
  // Without a value the cover is shown on top, the field is disabled and the delete button is
  // hidden; with a value all of this is reversed. The three have to change together, or a
  // configured row could not be edited.
  if (QPushButton* cover = coverButton(row)) {
    cover->setVisible(!configured);
    if (!configured) cover->raise();
  }
  row->contentTextField()->setEnabled(configured);
  row->setActionButtonHidden(!configured);
}

std::optional<std::string> VTOTPItemDetailEditViewController::otpText() const {
  VTMLabeledTextFieldCellViewEditable* row = otpField();
  if (!row) return std::nullopt;
  return trimmedStringAllowsNil(row->contentTextField()->text().toStdString());
}

bool VTOTPItemDetailEditViewController::checkOTPField() {
  const auto text = otpText();
  // An empty row passes, since the one-time password is optional.
  if (!text || VTOneTimePasswordIsValidInput(text)) return true;
  QNAAlert alert;
  alert.messageText = tr("Invalid OTP URL");
  alert.informativeText = tr("Please correct the One-Time Password URL.");
  alert.buttonTitles = {tr("OK")};
  QNAPresenters::alerts().presentAlert(window(), alert, [](int) {});
  return false;
}

void VTOTPItemDetailEditViewController::deleteOTP() {
  configureOTPField(otpField(), std::nullopt);
  markChanged();
}

bool VTOTPItemDetailEditViewController::canScanScreen() {
  // "xcb" is Qt's platform name for X11; under another name, such as "wayland" or "offscreen",
  // scanning is not offered.
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

QString VTOTPItemDetailEditViewController::configurationSubtitle(bool canScan) {
  if (canScan)
    return tr("Show the QR code of the configuration webpage on the screen and click \"Scan Screen\", or take a "
              "screenshot of it (Print Screen) and drag it to here.");
  return tr("Please take a screenshot of the QR code on the configuration webpage with your desktop's screenshot "
            "tool (Print Screen). And drag it to here.");
}

void VTOTPItemDetailEditViewController::addOTP() {
  // A further click while the sheet is open does nothing.
  if (otpModal_) return;
  // Made once and reused for later openings; it is made again only if it was deleted in between.
  if (!otpConfigView_) {
    otpConfigView_ = new VTMFileDropView(this);
    otpConfigView_->hide();
    otpConfigView_->setObjectName(QStringLiteral("otpConfigView"));
    otpConfigView_->setDelegate(this);
    otpConfigView_->setShowSelectButton(false);
    otpConfigView_->registerForDraggedTypes({QStringLiteral("text/uri-list"), QStringLiteral("image/png")});
    otpConfigView_->setMinimumSize(460, 220);
  }
  QPointer<VTOTPItemDetailEditViewController> self(this);
  // Makes the handler for a button that leads on to another sheet. It clears otpModal_ first, then
  // runs the given method from the event loop, so that the second sheet is not opened from inside
  // the first one's button handler.
  auto closeThen = [self](void (VTOTPItemDetailEditViewController::*next)()) {
    return [self, next](ZNMSheetModal&) {
      if (self) {
        self->otpModal_.reset();
        // With the editor as context object, the call is dropped if the editor is deleted before
        // the timer fires.
        QTimer::singleShot(0, self.data(), [self, next] {
          if (self) (self.data()->*next)();
        });
      }
      return true;
    };
  };
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      tr("Configure One-Time Password (OTP)"),
      configurationSubtitle(canScanScreen()),
      otpConfigView_.data(), tr("Cancel"), [self](ZNMSheetModal&) {
        if (self) self->otpModal_.reset();
        return true;
      });
  sheet->addButtonWithTitle(tr("Configure with OTP URL"), closeThen(&VTOTPItemDetailEditViewController::inputURL));
  sheet->addButtonWithTitle(tr("Configure with Code"), closeThen(&VTOTPItemDetailEditViewController::inputCode));
  sheet->setCancelOperationBlock([self](ZNMSheetModal&) {
    if (self) self->otpModal_.reset();
    return true;
  });
  if (canScanScreen()) {
    auto* scan = new QPushButton(tr("Scan Screen"));
    scan->setObjectName(QStringLiteral("scanScreenButton"));
    scan->setAccessibleName(tr("Scan the Screen for a QR Code"));
    connect(scan, &QPushButton::clicked, this, [this] { scanScreen(); });
    sheet->addAccessoryView(scan);
  }
  // Stored before presenting, so that handlers running from then on find the sheet and the check
  // at the top of addOTP holds.
  otpModal_ = sheet;
  // The drop view is kept by the editor: take it back before the sheet goes.
  std::weak_ptr<ZNMSheetModal> weakSheet = sheet;
  QNAPresenters::sheets().presentSheet(window(), sheet);
  if (sheet->window()) {
    connect(sheet->window(), &QDialog::finished, this, [self, weakSheet] {
      if (!self) return;
      if (self->otpConfigView_ && self->otpConfigView_->parentWidget() != self) {
        self->otpConfigView_->hide();
        self->otpConfigView_->setParent(self);
      }
      // The comparison keeps a late signal from an earlier sheet from clearing the pointer to a
      // newer one.
      if (self->otpModal_ && self->otpModal_ == weakSheet.lock()) self->otpModal_.reset();
    });
  }
  // The view was hidden when it was made, and is hidden again each time the finished handler takes
  // it back.
  otpConfigView_->show();
  otpConfigView_->setFocus(Qt::OtherFocusReason);
}

bool VTOTPItemDetailEditViewController::fileDropViewDidReceiveImage(VTMFileDropView& view, const QImage& image) {
  (void)view;
  return processQRImage(image);
}

bool VTOTPItemDetailEditViewController::fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) {
  (void)view;
  if (path.empty()) return false;
  const QImage image(QString::fromStdString(path));
  // A path that does not load as an image is refused without an alert; the alert is for images in
  // which no valid setting is found.
  if (image.isNull()) return false;
  return processQRImage(image);
}

bool VTOTPItemDetailEditViewController::processQRImage(const QImage& image) {
  const std::optional<std::string> text = VTMReadQRCode(image);
  // A picture without a code and a code with other content, such as a web address, both end in the
  // same alert below.
  if (text && VTOneTimePasswordIsValidInput(text)) {
    otpURLcompleted(QString::fromStdString(*text));
    return true;
  }
  QNAAlert alert;
  alert.messageText = tr("Invalid OTP QR code. Please retake a screenshot and try again.");
  alert.buttonTitles = {tr("OK")};
  QWidget* parent = otpModal_ && otpModal_->window() ? static_cast<QWidget*>(otpModal_->window()) : window();
  QNAPresenters::alerts().presentAlert(parent, alert, [](int) {});
  return false;
}

bool VTOTPItemDetailEditViewController::scanScreen() {
  if (!canScanScreen()) return false;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  // The whole screen (the X11 root window); the code sits in another application's window.
  QWidget* sheetWindow = otpModal_ ? otpModal_->window() : nullptr;
  // The sheet could cover the code on the screen. Making it transparent instead of hiding it
  // leaves the dialog open, so a failed scan can be retried.
  if (sheetWindow) sheetWindow->setWindowOpacity(0.0);
  // Lets pending events be handled before the capture, including those from the opacity change.
  QCoreApplication::processEvents();
  const QImage capture = screen->grabWindow(0).toImage();
  if (sheetWindow) sheetWindow->setWindowOpacity(1.0);
  return processQRImage(capture);
}

void VTOTPItemDetailEditViewController::otpURLcompleted(const QString& text) {
  if (otpModal_) {
    // The local copy keeps the sheet alive while it is dismissed. The member is cleared first, so
    // the finished handler has no pointer left to reset. Without an open sheet only the row is
    // filled.
    auto sheet = otpModal_;
    otpModal_.reset();
    sheet->dismiss();
  }
  configureOTPField(otpField(), text);
  markChanged();
}

void VTOTPItemDetailEditViewController::showTextSheet(const QString& title, const QString& subtitle,
                                                      const QString& errorMessage) {
  QPointer<VTOTPItemDetailEditViewController> self(this);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      title, subtitle, [](QLineEdit* field) { field->clear(); }, tr("OK"),
      [self, errorMessage](ZNMSheetModal& modal) {
        const QString text = modal.textField() ? modal.textField()->text() : QString();
        const std::string value = trimmedString(text.toStdString());
        // A value that fails the check shows the error and answers false before the row is
        // touched, so an earlier setting stays.
        if (!VTOneTimePasswordIsValidInput(value)) {
          VTMShowErrorMessage(modal.window(), errorMessage);
          return false;
        }
        // If the editor is gone, the entered value is dropped.
        if (self) {
          self->configureOTPField(self->otpField(), QString::fromStdString(value));
          self->markChanged();
          self->textModal_.reset();
        }
        return true;
      });
  sheet->addButtonWithTitle(tr("Cancel"), nullptr, true);
  textModal_ = sheet;
  std::weak_ptr<ZNMSheetModal> weakSheet = sheet;
  QNAPresenters::sheets().presentSheet(window(), sheet);
  if (sheet->window())
    connect(sheet->window(), &QDialog::finished, this, [self, weakSheet] {
      // After a successful OK the pointer is already null; this covers the other ways of closing
      // and leaves a newer sheet's pointer alone.
      if (self && self->textModal_ == weakSheet.lock()) self->textModal_.reset();
    });
}

void VTOTPItemDetailEditViewController::inputURL() {
  showTextSheet(tr("Configure OTP with URL"), tr("The URL should start with otpauth://"), tr("Invalid OTP URL."));
}

void VTOTPItemDetailEditViewController::inputCode() {
  // Differs from inputURL in wording only: both texts pass the same check and reach the row in the
  // same way.
  showTextSheet(tr("Configure OTP with Code"),
                tr("The code consists of numbers and letters. Example: ABCD 1234 EFGH 5678"), tr("Invalid OTP Code."));
}
