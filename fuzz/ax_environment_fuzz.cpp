// Another process's environment block as the accessibility autofill reads it from /proc/PID/environ to tell
// its application: the reading never crashes, and an identifier always comes out with a path it came from.
#include "autofill/VTAXRunningApplication.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv_fuzz::quiet();
  const std::string environment(orv_fuzz::text(data, size));
  const VTAXRunningApplication app = VTAXRunningApplicationFromEnvironment(1, environment, "/usr/bin/tool");
  ORV_FUZZ_CHECK(!app.bundleIdentifier.empty());
  ORV_FUZZ_CHECK(app.bundlePath == "/usr/bin/tool" || app.bundlePath.size() > app.bundleIdentifier.size());
  (void)VTAXEnvironmentValue(environment, "BAMF_DESKTOP_FILE_HINT");
  return 0;
}
