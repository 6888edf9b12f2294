#pragma once
// A search of the item list: the rows of the list's order (VTMItemListOrder) whose items match every
// keyword of a text, favourites first within each section. A text that only narrows an earlier one
// filters that one's rows, which are already in order; the rows of the last few texts are kept in the
// order, so the same text again (deleting back) costs no filtering.
#include <QString>

#include "mainwindow/list/VTMItemListModel.h"

struct VTMItemListOrder;

// The rows for `text` (every item for the empty text); allFields: the keywords are matched in every field,
// not only in the title and the subtitle.
VTMItemListRows VTMItemListSearch(VTMItemListOrder& order, const QString& text, bool allFields);

// Makes, on the calling thread, what a search's first keywords need once (the break iterator that splits
// them, the case mapping), from a fixed text: the main thread's first search then skips that set-up.
void VTMItemListSearchWarmUp();
