#pragma once
// The pane for the main window's detail container and the stand-alone item window: the pane class of an item's
// kind (matched by exact class, logins first; any other class gets no pane), made, given the vault and the
// item. Main thread only.
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class VTItem;
class VTItemDetailViewController;
struct VTMPaneServices;
class VTStore;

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
// A new-item entry (-100 login ... -107 server): its pane with an empty editor for a new item.
VTItemDetailViewController* VTMMakeDetailPaneForNewItemTag(int tag, std::shared_ptr<VTStore> store,
                                                           std::shared_ptr<VTMPaneServices> services, QWidget* parent);
