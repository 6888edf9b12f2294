#pragma once
// The private-key row of the server editor and what it does with keys: a key read from a file (dropped or
// chosen), from text (dropped or pasted), or newly generated (Ed25519), and the key removed again. The row
// holds exactly one view: the key's subcell (its description, its fingerprint and a Delete button) or, with
// no key, the drop area that takes one.
//
// The stored key text is kept as it is until the user touches the key: only then does the editor write the
// selected key's text (or none, after Delete). A text that does not parse is refused with the parser's
// description and leaves the previous key in place.
//
// Main thread only; parsing and generating run synchronously.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mainwindow/fields/VTMAttachmentCells.h"
#include "platform/dispatch/MainThread.h"

class VTSSHKey;

class VTMServerItemKeyEditing : public VTMAttachmentItemSubcellViewDelegate {
 public:
  // Errors are shown on `owner`'s window; the rows are made with `owner` as parent.
  explicit VTMServerItemKeyEditing(QWidget* owner);
  ~VTMServerItemKeyEditing() override;
  VTMServerItemKeyEditing(const VTMServerItemKeyEditing&) = delete;
  VTMServerItemKeyEditing& operator=(const VTMServerItemKeyEditing&) = delete;

  // The private-key row: made on the first call (the stored key text, when it parses, becomes the selected
  // key; a text that no longer parses leaves none), the same row with its current content afterwards.
  VTMAttachmentCell* keyCell(const std::optional<std::string>& storedKeyText);
  // The row once made; null before.
  VTMAttachmentCell* existingKeyCell() const { return keyCell_; }
  // Rebuilds the row's content from the selected key.
  void reloadKeyCell();

  // Parses the text and takes the key; a text that is no key shows "Failed to parse the key file: %@" and
  // changes nothing. True when the key was taken.
  bool addPrivateKeyWithText(std::string_view text);
  // Reads the file as UTF-8 text and hands it to addPrivateKeyWithText; a file that cannot be read as such
  // hands over no text, which is refused like any text that is no key.
  bool addPrivateKeyFromFile(const std::string& path);
  // Takes a new Ed25519 key.
  void generateNewKey();
  // Drops the selected key (the row offers the drop area again).
  void removeKey();

  const std::shared_ptr<VTSSHKey>& selectedSSHKey() const { return selectedSSHKey_; }
  // The key was added, generated or removed in this editor.
  bool keyChanged() const { return keyChanged_; }
  // The text to store for the key when keyChanged(): the selected key's text, or none after Delete.
  std::optional<std::string> keyTextToStore() const;

  // Called on every change of the key (the editor marks itself changed).
  void setDidChangeHandler(std::function<void()> handler) { didChange_ = std::move(handler); }

  // The view the row shows now: the key's subcell or the drop area (the other is null).
  VTMSSHKeyItemSubcellViewEditable* keySubcell() const { return keySubcell_; }
  VTMAddSSHKeyView* addKeyView() const { return addKeyView_; }

  // Button 0 ("Delete") of the key's subcell removes the key; other buttons do nothing.
  void attachmentItemCellDidClickButtonAtIndex(VTMAttachmentItemSubcellView* cell, std::int64_t index) override;

  // The message shown for a text that is no key, filled with the parser's description.
  static QString parseFailureMessage(const QString& description);

 private:
  void takeKey(std::shared_ptr<VTSSHKey> key);
  void showParseFailure(const std::string& description);

  QPointer<QWidget> owner_;
  QPointer<VTMAttachmentCell> keyCell_;
  QPointer<VTMSSHKeyItemSubcellViewEditable> keySubcell_;
  QPointer<VTMAddSSHKeyView> addKeyView_;
  std::shared_ptr<VTSSHKey> selectedSSHKey_;
  bool keyChanged_ = false;
  std::function<void()> didChange_;
  // Blocks handed to the drop area test this before they reach the editor.
  orv::LifetimeToken lifetime_;
};
