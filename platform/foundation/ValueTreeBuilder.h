#pragma once
// Builds one Value from a reader's stream of events (a value, the start or end of a container, a map key),
// with an explicit stack of open containers instead of recursion, so hostile nesting cannot exhaust the
// call stack. In a map a repeated key keeps its first place and takes the last value.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Value.h"

namespace orv {

class ValueTreeBuilder {
 public:
  // Opening a container when maxDepth are already open fails with depthError.
  ValueTreeBuilder(std::size_t maxDepth, std::string depthError);

  // False (with the depth error) when no further container may be opened.
  bool canPush();
  // Opens a container with room made for reserve elements (entries).
  bool pushArray(std::size_t reserve = 0);
  bool pushMap(std::size_t reserve = 0);
  // Closes the innermost container and adds it to the one around it (or makes it the root).
  bool pop();
  // Puts a finished value into the innermost container, under the current key in a map.
  bool add(Value value);
  // The key the next value added to the innermost map is stored under.
  void setKey(std::string key) { frames_.back().key = std::move(key); }

  std::size_t depth() const { return frames_.size(); }

  // Records the message unless an earlier error was recorded; always false.
  bool fail(std::string message);
  const std::string& error() const { return error_; }
  std::optional<Value>& root() { return root_; }

 private:
  // Up to this many entries a map finds a repeated key by scanning its keys; a larger map indexes them.
  static constexpr std::size_t kKeyScanLimit = 32;

  struct Frame {
    explicit Frame(Value c) : container(std::move(c)) {}
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> keyIndex;  // position of each key, once past kKeyScanLimit
  };

  static Value* existingValue(Frame& top, Map& map);

  std::size_t maxDepth_;
  std::string depthError_;
  std::vector<Frame> frames_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace orv
