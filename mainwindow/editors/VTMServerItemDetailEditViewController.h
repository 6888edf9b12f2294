#pragma once
// The editor of a server item: address, SSH host alias, port, user name and password, the SSH private key
// (a file dropped or chosen, text dropped or pasted, or a new Ed25519 key), the one-time password of the
// server login, additional ssh configuration lines and the notes. The port must be empty or a number from 1
// to 65535 (its leading digits, as typed text is read); the one-time password must be valid.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mainwindow/editors/VTMServerItemKeyEditing.h"
#include "mainwindow/editors/VTOTPItemDetailEditViewController.h"

class VTSSHKey;

class VTMServerItemDetailEditViewController : public VTOTPItemDetailEditViewController {
  Q_OBJECT

 public:
  explicit VTMServerItemDetailEditViewController(QWidget* parent = nullptr);
  ~VTMServerItemDetailEditViewController() override;

  const VTItemClass* itemClass() const override;
  std::vector<std::string> availableSections() const override;
  VTMListCellView* createFieldForSection(const std::string& section) override;
  bool allowsToComplete() override;
  void updateItem(VTItem& item) override;
  std::int64_t mainAreaIndex() override { return 0; }

  // The private-key row and its key.
  VTMAttachmentCell* keyCell() const { return keys_.existingKeyCell(); }
  void reloadKeyCell() { keys_.reloadKeyCell(); }
  bool addPrivateKeyWithText(std::string_view text) { return keys_.addPrivateKeyWithText(text); }
  void generateNewKey() { keys_.generateNewKey(); }
  const std::shared_ptr<VTSSHKey>& selectedSSHKey() const { return keys_.selectedSSHKey(); }
  bool keyChanged() const { return keys_.keyChanged(); }
  VTMServerItemKeyEditing& keyEditing() { return keys_; }

  // The port's text is acceptable: empty after trimming, or its leading number from 1 to 65535.
  static bool isValidPortText(const QString& text);

 private:
  VTMServerItemKeyEditing keys_;
};
