#pragma once
// A drop area with a dashed frame that takes a file (or an image) by drag and drop, by paste, or through an
// optional select button that opens a file chooser, and hands it to its delegate. Main thread only.
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>

#include "kit/ui/QNAPresenters.h"

class QPushButton;
class VTMFileDropView;

class VTMFileDropViewDelegate {
 public:
  virtual ~VTMFileDropViewDelegate() = default;
  // Whether the file was taken.
  virtual bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) = 0;
  // Whether the image was taken; by default images are not taken.
  virtual bool fileDropViewDidReceiveImage(VTMFileDropView& view, const QImage& image) { return false; }
};

class VTMFileDropView : public QWidget {
  Q_OBJECT

 public:
  explicit VTMFileDropView(QWidget* parent = nullptr);
  ~VTMFileDropView() override;

  // Not owned; the owner outlives the view or clears it.
  void setDelegate(VTMFileDropViewDelegate* delegate) { delegate_ = delegate; }
  VTMFileDropViewDelegate* delegate() const { return delegate_; }
  void setShowSelectButton(bool show);
  bool showSelectButton() const;
  // The MIME types a drag may carry to be taken ("text/uri-list", "image/png", ...).
  void registerForDraggedTypes(const QStringList& types) { draggedTypes_ = types; }
  const QStringList& registeredDraggedTypes() const { return draggedTypes_; }
  // Runs on the chooser's options before the select button's chooser is shown.
  void setOpenPanelConfigureBlock(std::function<void(QNAFileChooserOptions&)> block) {
    openPanelConfigureBlock_ = std::move(block);
  }
  // The chooser the select button opens (the application's real one unless a test sets a scripted one).
  void setFileChooserPresenter(std::shared_ptr<QNAFileChooserPresenter> presenter) {
    fileChooser_ = std::move(presenter);
  }

 protected:
  VTMFileDropViewDelegate* delegate_ = nullptr;
  QStringList draggedTypes_;
  std::function<void(QNAFileChooserOptions&)> openPanelConfigureBlock_;
  std::shared_ptr<QNAFileChooserPresenter> fileChooser_;
  QPushButton* selectButton_ = nullptr;
};
