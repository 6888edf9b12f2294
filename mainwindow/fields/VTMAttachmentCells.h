#pragma once
// An item's attachments as one row of small subcells (file icon and name with hover buttons: Preview, Open,
// Save as in the pane; Rename, Delete in the editor), the SSH-key subcells (the key's description and its
// SHA256 fingerprint as `ssh-keygen -l` prints it), and the drop areas the editors offer for files and keys.
// These views only present and collect; their owners act on the clicks and the files (delegate or blocks).
//
// Main thread only.
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/fields/VTMListCellView.h"
#include "vault/VTItemFields.h"

struct QNAFileChooserOptions;
class QMenu;
class VTMAttachmentItemSubcellView;
class VTSSHKey;

// "SHA256:" and the unpadded base64 of the SHA-256 of the key's public blob, as `ssh-keygen -l` shows it;
// empty without a key.
QString VTMSSHKeyFingerprint(const VTSSHKey* key);

class VTMAttachmentItemSubcellViewDelegate {
 public:
  virtual ~VTMAttachmentItemSubcellViewDelegate() = default;
  virtual void attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell, std::int64_t index) = 0;
};

// The row that holds one subcell per attachment in its stack.
class VTMAttachmentCell : public VTMListCellView {
  Q_OBJECT
 public:
  static VTMAttachmentCell* cell(QWidget* parent = nullptr);
  QVBoxLayout* stackView() const { return stackView_; }
  void addSubcell(QWidget* subcell);
  void addDefaultHeightConstraint() override {}
  bool hasHeightForWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  explicit VTMAttachmentCell(QWidget* parent = nullptr);
  void layoutRow() override;

  QWidget* stackContainer_ = nullptr;
  QVBoxLayout* stackView_ = nullptr;
};

// One attachment: icon, name and the hover buttons 0 "Preview", 1 "Open", 2 "Save as".
class VTMAttachmentItemSubcellView : public QWidget, public VTMListCellViewSegmentedButtonDelegate {
  Q_OBJECT
 public:
  static VTMAttachmentItemSubcellView* cell(QWidget* parent = nullptr);
  ~VTMAttachmentItemSubcellView() override;

  QLabel* filenameLabel() const { return filenameLabel_; }
  QLabel* iconImageView() const { return iconImageView_; }
  // A second, smaller line under the name (the SSH key's fingerprint); hidden while empty.
  QLabel* detailLabel() const { return detailLabel_; }
  void setDetailText(const QString& text);
  const std::optional<VTAttachment>& attachment() const { return attachment_; }
  void setAttachment(std::optional<VTAttachment> attachment) { attachment_ = std::move(attachment); }
  VTMAttachmentItemSubcellViewDelegate* delegate() const { return delegate_; }
  void setDelegate(VTMAttachmentItemSubcellViewDelegate* delegate) { delegate_ = delegate; }
  VTMListCellViewSegmentedButton* segmentedButton() const { return segmentedButton_; }
  double rightMargin() const { return rightMargin_; }
  // Makes this class's hover buttons at the file name.
  virtual void addSegmentedButton();
  // The system icon for the file name's extension.
  void setIconForFileName(const QString& fileName);

  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;
  void segmentedButtonWillChangeStateTo(VTMListCellViewSegmentedButton* button, bool entered) override;

 protected:
  explicit VTMAttachmentItemSubcellView(QWidget* parent = nullptr);
  void resizeEvent(QResizeEvent* event) override;
  void layoutSubcell();
  void makeButtons(const QStringList& titles);

  QLabel* filenameLabel_ = nullptr;
  QLabel* iconImageView_ = nullptr;
  QLabel* detailLabel_ = nullptr;
  VTMListCellViewSegmentedButton* segmentedButton_ = nullptr;
  VTMAttachmentItemSubcellViewDelegate* delegate_ = nullptr;
  std::optional<VTAttachment> attachment_;
  double rightMargin_ = 15;
};

// The editor's subcell: 0 "Rename", 1 "Delete"; a click into an inactive window acts at once.
class VTMAttachmentItemSubcellViewEditable : public VTMAttachmentItemSubcellView {
  Q_OBJECT
 public:
  static VTMAttachmentItemSubcellViewEditable* cell(QWidget* parent = nullptr);
  void addSegmentedButton() override;

 protected:
  explicit VTMAttachmentItemSubcellViewEditable(QWidget* parent = nullptr);
};

// The server editor's key: 0 "Delete".
class VTMSSHKeyItemSubcellViewEditable : public VTMAttachmentItemSubcellViewEditable {
  Q_OBJECT
 public:
  static VTMSSHKeyItemSubcellViewEditable* cell(QWidget* parent = nullptr);
  void addSegmentedButton() override;
  // Shows the key: its description as the name, its fingerprint below.
  void setKey(const std::shared_ptr<VTSSHKey>& key);

 protected:
  explicit VTMSSHKeyItemSubcellViewEditable(QWidget* parent = nullptr);
};

// A key in a read-only view: 0 "Copy Public Key", 1 "Copy Private Key". Without a delegate it copies the
// public key itself (concealed); the private key is the delegate's, which verifies first.
class VTSSHKeyItemSubcellView : public VTMAttachmentItemSubcellView {
  Q_OBJECT
 public:
  static VTSSHKeyItemSubcellView* cell(QWidget* parent = nullptr);
  void addSegmentedButton() override;
  void setKey(const std::shared_ptr<VTSSHKey>& key);
  const std::shared_ptr<VTSSHKey>& key() const { return key_; }
  void segmentedButtonDidClickButtonAtIndex(VTMListCellViewSegmentedButton* button, std::int64_t index) override;

 protected:
  explicit VTSSHKeyItemSubcellView(QWidget* parent = nullptr);

  std::shared_ptr<VTSSHKey> key_;
};

// The dashed drop area of the editors.
class VTMDropAreaView : public QWidget {
  Q_OBJECT
 public:
  QLabel* label() const { return label_; }
  using PanelConfigureBlock = std::function<void(QNAFileChooserOptions& options)>;

 protected:
  explicit VTMDropAreaView(QWidget* parent = nullptr);
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  virtual bool acceptsText() const { return false; }
  // The drop's files (in the drag's order) and text.
  virtual void performDrop(const QStringList& paths, const std::optional<QString>& text) = 0;

  QLabel* label_ = nullptr;
};

// Takes files dropped on it or chosen with its button.
class VTMAddAttachmentView : public VTMDropAreaView {
  Q_OBJECT
 public:
  static VTMAddAttachmentView* loadFromNib(QWidget* parent = nullptr);
  const std::function<void(const std::string&)>& addBlock() const { return addBlock_; }
  void setAddBlock(std::function<void(const std::string&)> block) { addBlock_ = std::move(block); }
  void selectFiles();
  QPushButton* selectButton() const { return selectButton_; }

 protected:
  explicit VTMAddAttachmentView(QWidget* parent = nullptr);
  void performDrop(const QStringList& paths, const std::optional<QString>& text) override;
  void resizeEvent(QResizeEvent* event) override;

  std::function<void(const std::string&)> addBlock_;
  QPushButton* selectButton_ = nullptr;
};

// Takes a private key: files dropped or chosen, text dropped or pasted, or a new key pair.
class VTMAddSSHKeyView : public VTMDropAreaView {
  Q_OBJECT
 public:
  static VTMAddSSHKeyView* loadFromNib(QWidget* parent = nullptr);
  void setAddBlock(std::function<void(const std::string&)> block) { addBlock_ = std::move(block); }
  void setTextBlock(std::function<void(const std::string&)> block) { textBlock_ = std::move(block); }
  void setGenerateKeyPairBlock(std::function<void()> block) { generateKeyPairBlock_ = std::move(block); }
  void setPanelConfigureBlock(PanelConfigureBlock block) { panelConfigureBlock_ = std::move(block); }
  void selectFiles();
  void paste();
  void generateKeyPair();
  // The context menu a right click shows (null without a text block); tests read it.
  QMenu* makeContextMenu();
  QPushButton* selectButton() const { return selectButton_; }
  QPushButton* generateButton() const { return generateButton_; }

 protected:
  explicit VTMAddSSHKeyView(QWidget* parent = nullptr);
  bool acceptsText() const override { return true; }
  void performDrop(const QStringList& paths, const std::optional<QString>& text) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  std::function<void(const std::string&)> addBlock_;
  std::function<void(const std::string&)> textBlock_;
  std::function<void()> generateKeyPairBlock_;
  PanelConfigureBlock panelConfigureBlock_;
  QPushButton* selectButton_ = nullptr;
  QPushButton* generateButton_ = nullptr;
};
