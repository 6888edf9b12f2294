#pragma once
// Named points at which a test can have the process killed, as a crash or a forced quit would kill it:
// between a file's data written and its rename, right after the rename, while a sync applies a cloud
// version, after the cloud accepted an upload, between the blocks a merge reads. ORVALO_CRASH_POINT=name:n
// (read once, at the first point passed) kills the process with SIGKILL the n-th time the named point is
// passed ("*" counts every point); unset, a point costs one test of a flag.
namespace orv {

namespace crash_point_detail {
bool armed();
void pass(const char* name);
}  // namespace crash_point_detail

inline void crashPoint(const char* name) {
  if (crash_point_detail::armed()) crash_point_detail::pass(name);
}

}  // namespace orv
