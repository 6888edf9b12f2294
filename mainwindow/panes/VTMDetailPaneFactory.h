#pragma once
// The pane for the main window's detail container and the stand-alone item window: the pane class of an item's
// kind (matched by exact class, logins first; any other class gets no pane), made, given the vault and the
// item. Main thread only.
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class VTItem;
class VTItemDetailViewController;
struct VTMPaneServices;
class VTStore;

// The new-item entries of the window's "+" menu. A tag shares the number space of the window's pane index
// (a list row, -1 for no pane, a tag from -100 down), so it converts to that index and back.
enum class VTMNewItemTag : int {
  login = -100,
  bankCard = -101,
  identification = -102,
  secureNote = -103,
  password = -104,
  softwareLicense = -105,
  bankAccount = -106,
  server = -107,
};

// The tag a pane index names; nothing for a list row, -1 or any number that is no tag.
std::optional<VTMNewItemTag> VTMNewItemTagFromIndex(int index);
// The pane class name of a new item of the tag's kind.
std::string VTMDetailPaneClassNameForNewItemTag(VTMNewItemTag tag);

// The pane class name for an item ("VTLoginItemDetailViewController", ...), empty for none.
std::string VTMDetailPaneClassNameForItem(const VTItem* item);
// A pane of the named class, loaded; null for an unknown name. services: what the pane asks of the application.
VTItemDetailViewController* VTMMakeDetailPaneOfClass(const std::string& className,
                                                     std::shared_ptr<VTMPaneServices> services, QWidget* parent);
// One selected item: its pane, showing it. None or several selected, or an item of no known kind: no pane
// (the container shows nothing).
VTItemDetailViewController* VTMMakeDetailPane(const std::vector<std::shared_ptr<VTItem>>& items,
                                              std::shared_ptr<VTStore> store,
                                              std::shared_ptr<VTMPaneServices> services, QWidget* parent);
// A new-item entry: its pane with an empty editor for a new item.
VTItemDetailViewController* VTMMakeDetailPaneForNewItemTag(VTMNewItemTag tag, std::shared_ptr<VTStore> store,
                                                           std::shared_ptr<VTMPaneServices> services, QWidget* parent);
