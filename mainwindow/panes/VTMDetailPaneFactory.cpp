/*
 * Picks and builds the detail pane for an existing item or for a new-item tag. Both routes first
 * turn their input into a class name string, then look that string up in one table of maker
 * functions, and finally give the pane its vault before showing the item or starting an empty
 * editor. An empty name stands for "no pane" and needs no test of its own, because the table has
 * no such key and the lookup returns null. The strings in the two switches and the table keys must
 * match exactly: a mismatch still compiles and shows up only as a null pane at run time.
 */
#include "mainwindow/panes/VTMDetailPaneFactory.h"

#include <map>

#include "mainwindow/panes/VTItemKindPanes.h"
#include "vault/VTItemKinds.h"

// The choice rests on the kind reported by the item's class object, not on the C++ type of the
// item. A null item and a kind without a case both give the empty name.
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

VTItemDetailViewController* VTMMakeDetailPaneOfClass(const std::string& className,
                                                     std::shared_ptr<VTMPaneServices> services, QWidget* parent) {
  using Maker = VTItemDetailViewController* (*)(std::shared_ptr<VTMPaneServices>, QWidget*);
  // Built once, on the first call, and shared by later calls. The lambdas capture nothing, so they
  // convert to the plain function pointer type Maker; the spelled-out return type is needed
  // because each make call names a different pane class.
  static const std::map<std::string, Maker> makers{
      {"VTLoginItemDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTLoginItemDetailViewController>(std::move(s), p);
       }},
      {"VTMBankCardDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMBankCardDetailViewController>(std::move(s), p);
       }},
      {"VTMIdentificationDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMIdentificationDetailViewController>(std::move(s), p);
       }},
      {"VTMSecureNoteDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMSecureNoteDetailViewController>(std::move(s), p);
       }},
      {"VTMPasswordItemDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMPasswordItemDetailViewController>(std::move(s), p);
       }},
      {"VTMSoftwareLicenseItemDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMSoftwareLicenseItemDetailViewController>(std::move(s), p);
       }},
      {"VTBankAccountItemDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTBankAccountItemDetailViewController>(std::move(s), p);
       }},
      {"VTMServerItemDetailViewController", [](std::shared_ptr<VTMPaneServices> s, QWidget* p) -> VTItemDetailViewController* {
         return VTItemDetailViewController::make<VTMServerItemDetailViewController>(std::move(s), p);
       }},
  };
  auto found = makers.find(className);
  if (found == makers.end()) return nullptr;
  VTItemDetailViewController* pane = found->second(std::move(services), parent);
  // The object name repeats the table key, so a pane can be found or told apart by its class name
  // through Qt's object tree.
  pane->setObjectName(QString::fromStdString(className));
  return pane;
}

VTItemDetailViewController* VTMMakeDetailPane(const std::vector<std::shared_ptr<VTItem>>& items,
                                              std::shared_ptr<VTStore> store,
                                              std::shared_ptr<VTMPaneServices> services, QWidget* parent) {
  // The size test must come first, since front() on an empty vector is undefined. A single null
  // entry also ends here.
  if (items.size() != 1 || !items.front()) return nullptr;
  VTItemDetailViewController* pane =
      VTMMakeDetailPaneOfClass(VTMDetailPaneClassNameForItem(items.front().get()), std::move(services), parent);
  if (!pane) return nullptr;
  // The vault goes in before the item, so it is already in place when setItem runs.
  pane->setStore(std::move(store));
  pane->setItem(items.front());
  return pane;
}

// Only the two ends are checked, so the tags must stay contiguous, with login (-100) highest and
// server (-107) lowest. For example -103 becomes secureNote, while -1 and row 4 lie above the
// range and -108 below it. A tag added past server needs the lower bound moved.
std::optional<VTMNewItemTag> VTMNewItemTagFromIndex(int index) {
  if (index > static_cast<int>(VTMNewItemTag::login) || index < static_cast<int>(VTMNewItemTag::server))
    return std::nullopt;
  return static_cast<VTMNewItemTag>(index);
}

std::string VTMDetailPaneClassNameForNewItemTag(VTMNewItemTag tag) {
  switch (tag) {
    case VTMNewItemTag::login: return "VTLoginItemDetailViewController";
    case VTMNewItemTag::bankCard: return "VTMBankCardDetailViewController";
    case VTMNewItemTag::identification: return "VTMIdentificationDetailViewController";
    case VTMNewItemTag::secureNote: return "VTMSecureNoteDetailViewController";
    case VTMNewItemTag::password: return "VTMPasswordItemDetailViewController";
    case VTMNewItemTag::softwareLicense: return "VTMSoftwareLicenseItemDetailViewController";
    case VTMNewItemTag::bankAccount: return "VTBankAccountItemDetailViewController";
    case VTMNewItemTag::server: return "VTMServerItemDetailViewController";
  }
  // Reached only by a value cast from a number that is no tag; the empty name then leads to a null
  // pane.
  return std::string();
}

VTItemDetailViewController* VTMMakeDetailPaneForNewItemTag(VTMNewItemTag tag, std::shared_ptr<VTStore> store,
                                                           std::shared_ptr<VTMPaneServices> services, QWidget* parent) {
  VTItemDetailViewController* pane =
      VTMMakeDetailPaneOfClass(VTMDetailPaneClassNameForNewItemTag(tag), std::move(services), parent);
  if (!pane) return nullptr;
  pane->setStore(std::move(store));
  // Takes the place of setItem on this route, again after the vault is set.
  pane->startAdding();
  return pane;
}
