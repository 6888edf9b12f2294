#pragma once
// What main() does to its own process before anything else runs: a crash writes no core file (the soft
// RLIMIT_CORE 0; the hard limit stays, for the programs Orvalo starts), and the process is not dumpable, which
// also refuses a core whatever a later limit says and keeps other processes of the same user out of its memory
// (/proc/PID/mem, ptrace) while the vault is unlocked.
// Header-only so that the tests can run it in a child of their own.
#include <sys/prctl.h>
#include <sys/resource.h>

// True when both took; main() goes on either way (nothing can be logged this early).
inline bool VTMKeepProcessMemoryPrivate() {
  struct rlimit core {};
  bool noCore = ::getrlimit(RLIMIT_CORE, &core) == 0;
  core.rlim_cur = 0;
  noCore = noCore && ::setrlimit(RLIMIT_CORE, &core) == 0;
  const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return noCore && notDumpable;
}
