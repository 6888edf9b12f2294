/*
 * Assembles a value tree from container starts, ends, keys and values, using a stack of open
 * frames. A new value goes into the top frame, or becomes the root when none is open. Closing a
 * container moves it out of its frame and adds it to the parent like any other value, so the
 * parent's pending key waits in its own frame meanwhile. Inside a map, a key must be set before
 * each value.
 */
#include "platform/foundation/ValueTreeBuilder.h"

#include <utility>

namespace orv {

ValueTreeBuilder::ValueTreeBuilder(std::size_t maxDepth, std::string depthError)
    : maxDepth_(maxDepth), depthError_(std::move(depthError)) {
  frames_.reserve(16);
}

bool ValueTreeBuilder::canPush() { return frames_.size() < maxDepth_ || fail(depthError_); }

bool ValueTreeBuilder::pushArray(std::size_t reserve) {
  if (!canPush()) return false;
  Array array;
  array.reserve(reserve);
  frames_.emplace_back(Value(std::move(array)));
  return true;
}

bool ValueTreeBuilder::pushMap(std::size_t reserve) {
  if (!canPush()) return false;
  Map map;
  map.reserve(reserve);
  frames_.emplace_back(Value(std::move(map)));
  return true;
}

bool ValueTreeBuilder::pop() {
  // Moved out first because pop_back destroys the frame. At least one container must be open.
  Value done = std::move(frames_.back().container);
  frames_.pop_back();
  return add(std::move(done));
}

// The value already stored under the frame's current key, or null when the key is new.
Value* ValueTreeBuilder::existingValue(Frame& top, Map& map) {
  if (map.size() < kKeyScanLimit) {
    for (auto& entry : map) {
      if (entry.first == top.key) return &entry.second;
    }
    return nullptr;
  }
  if (top.keyIndex.empty()) {  // the map has just outgrown the scan: index the keys it holds
    top.keyIndex.reserve(map.size() * 2);
    std::size_t position = 0;
    for (const auto& entry : map) top.keyIndex.emplace(entry.first, position++);
  }
  // A new key is recorded at map.size(), the place where add then appends it: with 32 entries
  // held, the next gets position 32.
  auto [it, inserted] = top.keyIndex.try_emplace(top.key, map.size());
  return inserted ? nullptr : &(map.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
}

bool ValueTreeBuilder::add(Value value) {
  if (frames_.empty()) {
    root_ = std::move(value);
    return true;
  }
  Frame& top = frames_.back();
  if (top.container.isMap()) {
    Map& map = top.container.mutableMap();
    if (Value* existing = existingValue(top, map)) {
      *existing = std::move(value);
    } else {
      map.appendUnchecked(std::move(top.key), std::move(value));
    }
    // Clears the key on both paths, as replacing an existing value does not move it out.
    top.key.clear();
  } else {
    top.container.mutableArray().push_back(std::move(value));
  }
  return true;
}

bool ValueTreeBuilder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

}  // namespace orv
