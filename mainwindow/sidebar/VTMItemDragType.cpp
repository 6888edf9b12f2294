/*
 * Packs the UUIDs of dragged items into newline-separated bytes under one private type and reads
 * them back, so the two functions must agree on the separator.
 */
#include "mainwindow/sidebar/VTMItemDragType.h"

#include <QByteArray>
#include <QMimeData>

QMimeData* VTMItemDragMimeData(const std::vector<std::string>& uuids) {
  QByteArray bytes;
  for (const auto& uuid : uuids) {
    if (uuid.empty()) continue;
    // The separator goes in before an entry, not after it, so "a", "" and "b" become "a\nb"
    // without a stray line.
    if (!bytes.isEmpty()) bytes.append('\n');
    bytes.append(uuid.data(), static_cast<qsizetype>(uuid.size()));
  }
  auto* data = new QMimeData();
  data->setData(QString::fromLatin1(kVTMItemDragType), bytes);
  return data;
}

std::vector<std::string> VTMItemDragUUIDs(const QMimeData* data) {
  std::vector<std::string> uuids;
  if (!data || !data->hasFormat(QString::fromLatin1(kVTMItemDragType))) return uuids;
  const QByteArray bytes = data->data(QString::fromLatin1(kVTMItemDragType));
  for (const QByteArray& line : bytes.split('\n')) {
    // Trimming also drops a carriage return, so lines ending in CR LF still give bare UUIDs.
    const QByteArray uuid = line.trimmed();
    if (!uuid.isEmpty()) uuids.emplace_back(uuid.constData(), static_cast<std::size_t>(uuid.size()));
  }
  return uuids;
}
