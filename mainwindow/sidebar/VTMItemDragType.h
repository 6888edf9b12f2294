#pragma once
// The drag type of items dragged out of the item list: what the list puts on the drag and what the sidebar
// accepts on its Favorites, Archived and tag rows. The data under the type is the dragged items' UUIDs,
// UTF-8, one per line, in the list's order. The list offers the copy and the move action (the sidebar takes
// a move onto Favorites and Archived, a copy onto a tag); the source never removes anything on a move.
//
// Main thread only.
#include <string>
#include <vector>

class QMimeData;

inline constexpr const char* kVTMItemDragType = "app.orvalo.types.item";

// A new drag payload holding the UUIDs under kVTMItemDragType (empty UUIDs are left out); the caller owns it.
QMimeData* VTMItemDragMimeData(const std::vector<std::string>& uuids);
// The UUIDs a payload holds under kVTMItemDragType, in order, without empty lines; none for a null payload or
// one without the type.
std::vector<std::string> VTMItemDragUUIDs(const QMimeData* data);
