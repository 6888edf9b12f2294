#pragma once
// The preview of a decrypted attachment: images and plain text are shown in the window; a PDF is handed to
// the desktop's default viewer (Qt has no PDF view without another library); anything else is named only.
// The window does not own the file: the application delegate deletes it when the window closes.
//
// Main thread only.
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedLayout;

class VTMPreviewWindow : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { Empty, Image, Text, HandedToViewer, NoPreview };
  // opener hands a file URL to the desktop's default viewer.
  explicit VTMPreviewWindow(std::function<void(const std::string& url)> opener, QWidget* parent = nullptr);

  // Shows the file (read at once into memory).
  void showItem(const std::string& path);
  // Forgets the shown content.
  void clear();
  Kind kind() const { return kind_; }

  static constexpr qint64 kTextLimit = 2 * 1024 * 1024;
  static constexpr qint64 kImageLimit = 64 * 1024 * 1024;

 Q_SIGNALS:
  // The window closed (or was hidden by the program).
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void showMessage(const QString& text);

  std::function<void(const std::string&)> opener_;
  Kind kind_ = Kind::Empty;
  QStackedLayout* stack_;
  QScrollArea* imageScroll_;
  QLabel* imageView_;
  QPlainTextEdit* textView_;
  QLabel* messageLabel_;
};
