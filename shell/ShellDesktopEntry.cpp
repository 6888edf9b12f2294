/*
 * Reads a desktop entry line by line into a map, keeping the keys of one group only; a file that
 * cannot be opened gives an empty map.
 */
#include "shell/ShellDesktopEntry.h"

#include <QFile>

std::map<QString, QString> ShellReadDesktopEntry(const QString& path) {
  std::map<QString, QString> entries;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return entries;
  bool inGroup = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inGroup) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    // A line without '=' or with nothing before it is dropped.
    if (equals <= 0) continue;
    entries.emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
  }
  return entries;
}
