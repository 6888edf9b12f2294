#include "mainwindow/panes/VTMDetailPaneFactory.h"

#include <map>

#include "mainwindow/panes/VTItemKindPanes.h"
#include "vault/VTItemKinds.h"

std::string VTMDetailPaneClassNameForItem(const VTItem* item) {
  if (!item) return std::string();
  switch (item->itemClass().kind()) {
    case VTItemKind::Login: return "VTLoginItemDetailViewController";
    case VTItemKind::BankCard: return "VTMBankCardDetailViewController";
    case VTItemKind::Identification: return "VTMIdentificationDetailViewController";
    case VTItemKind::SecureNote: return "VTMSecureNoteDetailViewController";
    case VTItemKind::Password: return "VTMPasswordItemDetailViewController";
    case VTItemKind::SoftwareLicense: return "VTMSoftwareLicenseItemDetailViewController";
    case VTItemKind::BankAccount: return "VTBankAccountItemDetailViewController";
    case VTItemKind::Server: return "VTMServerItemDetailViewController";
    default: return std::string();
  }
}

VTItemDetailViewController* VTMMakeDetailPaneOfClass(const std::string& className, QWidget* parent) {
  using Maker = VTItemDetailViewController* (*)(QWidget*);
  static const std::map<std::string, Maker> makers{
      {"VTLoginItemDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTLoginItemDetailViewController>(p);
       }},
      {"VTMBankCardDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMBankCardDetailViewController>(p);
       }},
      {"VTMIdentificationDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMIdentificationDetailViewController>(p);
       }},
      {"VTMSecureNoteDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMSecureNoteDetailViewController>(p);
       }},
      {"VTMPasswordItemDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMPasswordItemDetailViewController>(p);
       }},
      {"VTMSoftwareLicenseItemDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMSoftwareLicenseItemDetailViewController>(p);
       }},
      {"VTBankAccountItemDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTBankAccountItemDetailViewController>(p);
       }},
      {"VTMServerItemDetailViewController", [](QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMServerItemDetailViewController>(p);
       }},
  };
  auto found = makers.find(className);
  if (found == makers.end()) return nullptr;
  VTItemDetailViewController* pane = found->second(parent);
  pane->setObjectName(QString::fromStdString(className));
  return pane;
}

VTItemDetailViewController* VTMMakeDetailPane(const std::vector<std::shared_ptr<VTItem>>& items,
                                              std::shared_ptr<VTStore> store, QWidget* parent) {
  if (items.size() != 1 || !items.front()) return nullptr;
  VTItemDetailViewController* pane = VTMMakeDetailPaneOfClass(VTMDetailPaneClassNameForItem(items.front().get()), parent);
  if (!pane) return nullptr;
  pane->setStore(std::move(store));
  pane->setItem(items.front());
  return pane;
}

VTItemDetailViewController* VTMMakeDetailPaneForNewItemTag(int tag, std::shared_ptr<VTStore> store, QWidget* parent) {
  static const std::map<int, std::string> classes{
      {-100, "VTLoginItemDetailViewController"},      {-101, "VTMBankCardDetailViewController"},
      {-102, "VTMIdentificationDetailViewController"}, {-103, "VTMSecureNoteDetailViewController"},
      {-104, "VTMPasswordItemDetailViewController"},  {-105, "VTMSoftwareLicenseItemDetailViewController"},
      {-106, "VTBankAccountItemDetailViewController"}, {-107, "VTMServerItemDetailViewController"}};
  auto found = classes.find(tag);
  if (found == classes.end()) return nullptr;
  VTItemDetailViewController* pane = VTMMakeDetailPaneOfClass(found->second, parent);
  if (!pane) return nullptr;
  pane->setStore(std::move(store));
  pane->startAdding();
  return pane;
}
