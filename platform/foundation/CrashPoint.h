#pragma once
// Named points at which a test can have the process killed, as a crash or a forced quit would kill it:
// between a file's data written and its rename ("write"), right after the rename ("rename"), while a sync
// applies a cloud version ("sync"), after the cloud accepted an upload ("upload"), before each block a
// merge read is marked merged ("merge"). ORVALO_CRASH_POINT=name:n (read once, at the first point passed) kills the process
// with SIGKILL the n-th time the named point is passed ("*" counts every point; name@text counts only the
// passings at a path that holds text, as rename@/Metadata/ the renames of blocks); ORVALO_CRASH_POINT_REPORT,
// a file, is given the point's name and what it was at (the file a write or rename is for, the path a
// sync applies) before the kill. Unset, a point costs one test of a flag.
#include <string>

namespace orv {

namespace crash_point_detail {
bool armed();
void pass(const char* name, const char* where);
}  // namespace crash_point_detail

inline void crashPoint(const char* name, const std::string& where = {}) {
  if (crash_point_detail::armed()) crash_point_detail::pass(name, where.c_str());
}

}  // namespace orv
