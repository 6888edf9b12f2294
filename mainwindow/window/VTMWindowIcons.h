#pragma once
// The small line icons of the vault window's toolbar and search field, drawn in a colour of the palette so
// that they follow the light and dark appearance: a magnifier, a plus, a menu, a clear cross and a chevron.
// Main thread only.
#include <QColor>
#include <QIcon>

enum class VTMWindowIcon { Search, Add, Menu, Clear, Options };

// The icon at 16 logical pixels (and its 2x form), stroked in the colour.
QIcon VTMWindowIconImage(VTMWindowIcon icon, const QColor& color);
