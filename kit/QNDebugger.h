#pragma once
// Development aids: processor load, durations, folder listings, objects that outlive their window,
// dictionary differences and write verifications. Each logs through QNLog.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Value.h"

// The process's processor load in percent of one core (all threads together) since the previous call (the
// first call: since the process started); -1 when the kernel's figures cannot be read.
float QNDebuggerCPUUsage();

// Runs the block and logs how long it took under "QNDebuggerBenchmark": "<label>: <n> ms" from 10001 µs
// on, else "<label>: <n> μs".
void QNDebuggerRunBenchmark(const std::function<void()>& block, const std::string& label);
// The message QNDebuggerRunBenchmark logs for a duration.
std::string QNDebuggerBenchmarkMessage(const std::string& label, std::int64_t microseconds);

// The folder's name and a newline, then one line per relative path below it (all depths): "<path> (<size>)"
// when the item's size is not 0, else "<path>".
std::string QNDebuggerDirectoryListing(const std::string& folder);

// Two seconds later, on the main queue, logs "WARNING: Object didn't release: <address>: <type>" under
// "QNDebugger" when the object still exists. Nothing for an empty pointer.
void QNDebuggerCheckReleaseWeak(std::weak_ptr<const void> object, const void* address, const std::type_info& type);
template <typename T>
void QNDebuggerCheckRelease(const std::shared_ptr<T>& object) {
  if (!object) return;
  if constexpr (std::is_void_v<T>)
    QNDebuggerCheckReleaseWeak(std::weak_ptr<const void>(object), object.get(), typeid(void));
  else
    QNDebuggerCheckReleaseWeak(std::weak_ptr<const void>(object), object.get(), typeid(*object));
}

// Logs, under "QNDebugger", the keys that only one side has and the values that differ.
void QNDebuggerDiffDictionaries(const orv::Map& a, const orv::Map& b);

// Reads the file back and logs, under "QNDebugger", whether it holds exactly the data.
void QNDebuggerVerifyWrittenData(const std::string& path, const orv::Bytes& data);
