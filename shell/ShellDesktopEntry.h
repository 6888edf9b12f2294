#pragma once
// Desktop entry files (.desktop): the keys of their "[Desktop Entry]" group, for the applications the user
// links or Orvalo starts. Localised keys ("Name[de]") stay separate keys; blank lines and comments are
// skipped; the first value of a repeated key counts.
#include <QString>

#include <map>

std::map<QString, QString> ShellReadDesktopEntry(const QString& path);
