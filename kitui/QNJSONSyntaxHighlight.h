#pragma once
// Turns a JSON value tree into indented, coloured text for display, in a light or a dark palette. A
// diagnostic tool: keys, strings and the other scalars each get their own colour; punctuation has none in
// the light palette and white in the dark one.
//
// One call at a time per instance.
#include <QColor>
#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/foundation/Value.h"

// Text with a foreground colour per run (no colour: the view's own).
struct QNAttributedString {
  struct Run {
    int start = 0;
    int length = 0;
    std::optional<QColor> foreground;
  };
  QString string;
  std::vector<Run> runs;  // in order, covering the whole string

  // The foreground colour at a UTF-16 index (none outside the string or where no colour is set).
  std::optional<QColor> foregroundAt(int index) const;
  // The index of the first occurrence of the text, from `from` (-1 when absent).
  int indexOf(const QString& text, int from = 0) const { return string.indexOf(text, from); }
};

// The text attributes the highlighter applies: only a foreground colour, or none.
struct QNTextAttributes {
  std::optional<QColor> foregroundColor;
  bool operator==(const QNTextAttributes&) const = default;
};

// Raised for a value that has no JSON form (data, dates), at any depth.
class QNJSONSyntaxHighlightUnknownObjectClass : public std::runtime_error {
 public:
  static constexpr const char* kName = "QNJSONSyntaxHighlightUnknownObjectClass";
  explicit QNJSONSyntaxHighlightUnknownObjectClass(const std::string& reason) : std::runtime_error(reason) {}
  const char* name() const { return kName; }
};

class QNJSONSyntaxHighlight {
 public:
  QNJSONSyntaxHighlight();  // the light palette
  explicit QNJSONSyntaxHighlight(bool darkBackground);

  QNAttributedString highlightAttributedString(const orv::Value& object);

  const QNTextAttributes& defaultAttributes() const { return defaultAttributes_; }
  void setDefaultAttributes(QNTextAttributes a) { defaultAttributes_ = std::move(a); }
  const QNTextAttributes& keyAttributes() const { return keyAttributes_; }
  void setKeyAttributes(QNTextAttributes a) { keyAttributes_ = std::move(a); }
  const QNTextAttributes& stringAttributes() const { return stringAttributes_; }
  void setStringAttributes(QNTextAttributes a) { stringAttributes_ = std::move(a); }
  const QNTextAttributes& nonStringAttributes() const { return nonStringAttributes_; }
  void setNonStringAttributes(QNTextAttributes a) { nonStringAttributes_ = std::move(a); }

  // A colour from 0xRRGGBB, each byte / 255.
  static QColor colorWithRGB(long rgb);
  static QColor colorWithRGB(long rgb, double alpha);

 private:
  void insertIndent(int level);
  static QString toJSONString(const orv::Value& object);
  void recursion(const orv::Value& object, int level);
  void append(const QString& text, const QNTextAttributes& attributes);

  QNAttributedString* str_ = nullptr;
  QNTextAttributes defaultAttributes_;
  QNTextAttributes keyAttributes_;
  QNTextAttributes stringAttributes_;
  QNTextAttributes nonStringAttributes_;
};
