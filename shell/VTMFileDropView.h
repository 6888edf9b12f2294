#pragma once
// A drop area with a dashed frame that takes a file (or an image) by drag and drop, by paste, or through an
// optional select button that opens a file chooser, and hands it to its delegate. Main thread only.
//
// Images go first where the delegate takes images at all (it overrides fileDropViewDidReceiveImage): a drag
// or a paste that carries image data, or a dropped file that reads as an image, reaches the delegate as the
// image. Otherwise the first file of the drag reaches fileDropViewDidReceiveFile; a drop with neither passes
// the empty path (no file) and the delegate decides. File types are not checked here: only the chooser of
// the select button filters them.
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kitui/QNAPresenters.h"

class QMimeData;
class QPushButton;
class VTMFileDropView;

namespace Ui {
class VTMFileDropView;
}

class VTMFileDropViewDelegate {
 public:
  virtual ~VTMFileDropViewDelegate() = default;
  // Whether the file was taken. The empty path: the drop carried no file.
  virtual bool fileDropViewDidReceiveFile(VTMFileDropView& view, const std::string& path) = 0;
  // Whether the image was taken. A delegate that does not override this takes no images: the drop view then
  // hands it the dropped image file's path instead.
  virtual bool fileDropViewDidReceiveImage(VTMFileDropView& view, const QImage& image) {
    (void)view;
    (void)image;
    imageMethodMissing_ = true;
    return false;
  }

 private:
  friend class VTMFileDropView;
  bool imageMethodMissing_ = false;
};

// The dashed frame that receives the drags; its drops go to the drop view around it.
class VTMFileDropTopView : public QWidget {
  Q_OBJECT

 public:
  explicit VTMFileDropTopView(QWidget* parent = nullptr);

  // The square the frame is drawn on: its side is the smaller of width and height less 60, 30 above the
  // bottom edge, centred horizontally.
  QRectF frameRect() const;
  // The MIME types a drag must carry one of ("image/*" stands for any image type).
  void setDraggedTypes(const QStringList& types) { draggedTypes_ = types; }
  bool acceptsMimeData(const QMimeData* mime) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QStringList draggedTypes_;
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
  // The MIME types a drag may carry to be taken ("text/uri-list", "image/png", "image/*", ...).
  void registerForDraggedTypes(const QStringList& types);
  void unregisterDraggedTypes();
  // Runs on the chooser's options before the select button's chooser is shown.
  void setOpenPanelConfigureBlock(std::function<void(QNAFileChooserOptions&)> block) {
    openPanelConfigureBlock_ = std::move(block);
  }
  const std::function<void(QNAFileChooserOptions&)>& openPanelConfigureBlock() const {
    return openPanelConfigureBlock_;
  }
  // The chooser the select button opens (the installed presenter unless one is set here).
  void setFileChooserPresenter(std::shared_ptr<QNAFileChooserPresenter> presenter) {
    fileChooser_ = std::move(presenter);
  }

  QPushButton* selectButton() const { return selectButton_; }
  VTMFileDropTopView* topView() const { return topView_; }

  // The select button's action: the chooser, then the chosen file to the delegate.
  void selectButtonClick();
  // The Paste command (Ctrl+V while the view or a child has the focus): a pasted image to the delegate when
  // it takes images, and, independently, the first pasted file.
  void paste();
  // What the drop frame received; the drag's result.
  bool performDrop(const QMimeData* mime);

 protected:
  VTMFileDropViewDelegate* delegate_ = nullptr;
  QStringList draggedTypes_;
  std::function<void(QNAFileChooserOptions&)> openPanelConfigureBlock_;
  std::shared_ptr<QNAFileChooserPresenter> fileChooser_;
  QPushButton* selectButton_ = nullptr;
  VTMFileDropTopView* topView_ = nullptr;

 private:
  // The delegate's answer for the image, or nothing when the delegate takes no images.
  std::optional<bool> offerImage(const QImage& image);

  std::unique_ptr<Ui::VTMFileDropView> ui_;
};
