#pragma once
// The editor base of the kinds that carry a one-time password (logins and servers): the one-time-password row
// and the ways to fill it: a QR code (an image file dropped or chosen, a pasted image, or, where the display
// server allows it, a capture of the screen), an "otpauth://" URL, or the bare Base32 secret. The row is
// either not configured (a click anywhere on it opens the configuration sheet) or configured (its text may be
// edited and a delete button clears it). Secrets and decoded QR texts never reach the log. Main thread only.
#include <QImage>

#include <memory>
#include <optional>
#include <string>

#include "mainwindow/editors/VTItemDetailEditViewController.h"
#include "shell/VTMFileDropView.h"

class QPushButton;
class ZNMSheetModal;

class VTOTPItemDetailEditViewController : public VTItemDetailEditViewController, public VTMFileDropViewDelegate {
  Q_OBJECT

 public:
  explicit VTOTPItemDetailEditViewController(QWidget* parent = nullptr);
  ~VTOTPItemDetailEditViewController() override;

  // The tag of the button that covers a row that is not configured.
  static constexpr int kCoverButtonTag = 101;

  // ---- VTMFileDropViewDelegate
  bool fileDropViewDidReceiveImage(VTMFileDropView& view, const QImage& image) override;
  bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) override;

  // Reads a QR code; true when it held a valid one-time-password setting (then the row takes it). Otherwise
  // the alert "Invalid OTP QR code. ..." is shown on the configuration sheet, which stays open.
  bool processQRImage(const QImage& image);
  // Captures the screen and reads a QR code on it (X11 only).
  bool scanScreen();
  // Whether the screen can be captured here (not on Wayland).
  static bool canScanScreen();
  // What the configuration sheet asks the user to do: point at "Scan Screen" where the screen can be read,
  // else the desktop's own screenshot tool.
  static QString configurationSubtitle(bool canScan);
  void deleteOTP();
  void addOTP();
  void inputURL();
  void inputCode();
  void otpURLcompleted(const QString& text);
  void configureOTPField(VTMLabeledTextFieldCellViewEditable* row, const std::optional<QString>& otpURL);
  VTMLabeledTextFieldCellViewEditable* createOTPField();

  // ---- Widgets and members, for tests
  // The one-time-password row of the last reload (section "otp"), or null.
  VTMLabeledTextFieldCellViewEditable* otpField() const;
  static QPushButton* coverButton(VTMLabeledTextFieldCellViewEditable* row);
  const std::shared_ptr<ZNMSheetModal>& otpModal() const { return otpModal_; }
  VTMFileDropView* otpConfigView() const { return otpConfigView_; }
  // The text sheet of inputURL / inputCode while it is open.
  const std::shared_ptr<ZNMSheetModal>& textModal() const { return textModal_; }

 protected:
  // The text of the row, trimmed; nothing when it is empty.
  std::optional<std::string> otpText() const;
  // Checks the row before saving: a text that is not a valid setting shows "Invalid OTP URL" and answers
  // false.
  bool checkOTPField();
  void showTextSheet(const QString& title, const QString& subtitle, const QString& errorMessage);

  std::shared_ptr<ZNMSheetModal> otpModal_;
  std::shared_ptr<ZNMSheetModal> textModal_;
  QPointer<VTMFileDropView> otpConfigView_;
};
