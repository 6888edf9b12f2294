/*
 * Keeps an editor's private-key row in step with one shared key object. Text and file contents
 * pass through addPrivateKeyWithText to the parser, and a parsed or generated key ends in takeKey,
 * which stores it, sets the changed flag, calls the handler and rebuilds the row. removeKey
 * follows the same order with a null key. The row's content is discarded and rebuilt from
 * selectedSSHKey_ each time, so the selection has to be set before reloadKeyCell runs.
 */
#include "mainwindow/editors/VTMServerItemKeyEditing.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <fstream>
#include <iterator>

#include "kitui/QNAPresenters.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Secret.h"
#include "shell/VTMWindowHelpers.h"
#include "ssh/VTSSHKey.h"
#include "sshagent/VTMSSHManager.h"

namespace {

// The drop area's label sits above its two buttons, so it needs more room than a one-line row of them.
constexpr int kAddKeyViewHeight = 72;

// The file's bytes when they are UTF-8 text; nothing when the file cannot be read or is not UTF-8.
std::optional<orv::SecretString> readUTF8File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty text, not nullopt, and goes on to the key parser.
  orv::SecretString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Decoding is only a check; the original bytes are returned. Stateless makes a multi-byte
  // sequence cut off at the end count as an error instead of being held for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  const bool valid = !decoder.hasError();
  // The decoded copy held the key too.
  decoded.fill(QChar(0));
  if (!valid) return std::nullopt;
  return bytes;
}

}  // namespace

VTMServerItemKeyEditing::VTMServerItemKeyEditing(QWidget* owner) : owner_(owner) {}

VTMServerItemKeyEditing::~VTMServerItemKeyEditing() {
  // From here on, blocks still held by a drop area do nothing instead of calling into a destroyed
  // object.
  lifetime_.end();
  // The row may outlive this object for a moment (it is deleted with the editor's view).
  if (keySubcell_) keySubcell_->setDelegate(nullptr);
}

QString VTMServerItemKeyEditing::parseFailureMessage(const QString& description) {
  return VTMLocalizedString("Failed to parse the key file: %1").arg(description);
}

VTMAttachmentCell* VTMServerItemKeyEditing::keyCell(const std::optional<std::string>& storedKeyText) {
  if (keyCell_) return keyCell_;
  keyCell_ = VTMAttachmentCell::cell(owner_);
  keyCell_->setObjectName(QStringLiteral("sshKeyCell"));
  keyCell_->setTitle(VTMLocalizedString("SSH Private Key"));
  keyCell_->setIconName(QString());
  // A stored text that no longer parses leaves no key; it is kept as it is unless the user changes the key.
  if (storedKeyText) {
    // Set directly, not through takeKey, so loading the stored key neither marks it changed nor
    // calls the handler.
    if (auto parsed = VTSSHKey::initWithKeyText(*storedKeyText)) selectedSSHKey_ = std::move(*parsed);
  }
  reloadKeyCell();
  return keyCell_;
}

void VTMServerItemKeyEditing::reloadKeyCell() {
  if (!keyCell_) return;
  // The row holds one view at a time.
  while (QLayoutItem* item = keyCell_->stackView()->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      // Deletion is deferred because a click on Delete reaches this point through removeKey while
      // the subcell is still delivering that click.
      widget->deleteLater();
    }
    // takeAt hands over the layout item, and deleting it does not delete its widget.
    delete item;
  }
  // The guarded pointers would clear themselves only once the deferred deletion runs; until then
  // both views would seem present.
  keySubcell_ = nullptr;
  addKeyView_ = nullptr;

  if (selectedSSHKey_) {
    auto* subcell = VTMSSHKeyItemSubcellViewEditable::cell(keyCell_);
    subcell->setDelegate(this);
    subcell->setKey(selectedSSHKey_);
    subcell->filenameLabel()->setFont(VTMFieldFont(false));
    subcell->setAccessibleName(subcell->filenameLabel()->text());
    keySubcell_ = subcell;
    keyCell_->addSubcell(subcell);
  } else {
    auto* view = VTMAddSSHKeyView::loadFromNib(keyCell_);
    view->setFixedHeight(kAddKeyViewHeight);
    view->label()->setText(VTMLocalizedString("Drag and drop private key here or"));
    view->setPanelConfigureBlock([](QNAFileChooserOptions& options) {
      options.title = VTMLocalizedString("Choose a Private Key");
      const QString ssh = QDir(QString::fromStdString(VTMSSHManager::realHomePath())).filePath(QStringLiteral(".ssh"));
      // Resolves symbolic links; the result is empty when the folder does not exist, and then the
      // plain path is used.
      const QString resolved = QFileInfo(ssh).canonicalFilePath();
      options.directory = resolved.isEmpty() ? ssh : resolved;
    });
    const auto alive = lifetime_.weak();
    view->setAddBlock([this, alive](const std::string& path) {
      if (alive) addPrivateKeyFromFile(path);
    });
    view->setTextBlock([this, alive](const std::string& text) {
      if (alive) addPrivateKeyWithText(text);
    });
    view->setGenerateKeyPairBlock([this, alive] {
      if (alive) generateNewKey();
    });
    addKeyView_ = view;
    keyCell_->addSubcell(view);
  }
  keyCell_->updateGeometry();
}

bool VTMServerItemKeyEditing::addPrivateKeyWithText(std::string_view text) {
  auto key = VTSSHKey::initWithKeyText(text);
  if (!key) {
    showParseFailure(key.error().localizedDescription);
    return false;
  }
  takeKey(std::move(*key));
  return true;
}

bool VTMServerItemKeyEditing::addPrivateKeyFromFile(const std::string& path) {
  std::optional<orv::SecretString> text = readUTF8File(path);
  if (!text) {
    showParseFailure(VTSSHKeyErrorWithCode(kVTSSHKeyErrorInvalidKeyFile).localizedDescription);
    return false;
  }
  return addPrivateKeyWithText(*text);
}

void VTMServerItemKeyEditing::generateNewKey() { takeKey(VTSSHKey::initWithNewEd25519()); }

void VTMServerItemKeyEditing::removeKey() {
  selectedSSHKey_ = nullptr;
  keyChanged_ = true;
  // The handler sees the new selection and flag, but the row still shows its old content.
  if (didChange_) didChange_();
  reloadKeyCell();
}

std::optional<std::string> VTMServerItemKeyEditing::keyTextToStore() const {
  // None can also mean that the stored text did not parse, so keyChanged() has to be checked
  // first.
  if (!selectedSSHKey_) return std::nullopt;
  return std::string(selectedSSHKey_->originalText());
}

void VTMServerItemKeyEditing::attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell,
                                                                       std::int64_t index) {
  // A late click from a subcell that has already been replaced is ignored too.
  if (cell != keySubcell_ || index != 0) return;
  removeKey();
}

void VTMServerItemKeyEditing::takeKey(std::shared_ptr<VTSSHKey> key) {
  if (!key) return;
  selectedSSHKey_ = std::move(key);
  keyChanged_ = true;
  if (didChange_) didChange_();
  reloadKeyCell();
}

void VTMServerItemKeyEditing::showParseFailure(const std::string& description) {
  VTMShowErrorMessage(owner_ ? owner_->window() : nullptr, parseFailureMessage(QString::fromStdString(description)));
}
