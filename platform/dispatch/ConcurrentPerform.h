#pragma once
// A loop whose iterations run on several threads at once: the caller's and the global pool's.
#include <cstddef>
#include <functional>

namespace orv {

// Runs body(0) ... body(iterations - 1) and returns when all have run. The calling thread takes
// iterations one after the other and the global pool's idle threads join in, so the calls may run at the
// same time, in any order; the work still finishes on the caller alone when the pool is busy (also when
// the caller is itself one of the pool's threads). An exception thrown by a call is thrown again here once
// the calls under way have ended; iterations not yet started then do not run.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body);
// How many threads concurrentPerform may use at most: the pool's and the caller's.
std::size_t concurrentPerformWidth();

}  // namespace orv
