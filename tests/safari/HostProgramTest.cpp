// The host program itself: how it ends on the browser's input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/safari/SafariServices.h"

namespace {

// The status is the exit code, or 128 plus the signal number if the host was killed; -1 means no
// run was recorded.
struct HostRun {
  int status = -1;
  std::string output;
};

// Runs orvalo-safari-host with the bytes on its standard input.
HostRun runHost(const std::string& input) {
  const std::string program = std::string(ORVALO_BINARY_DIR) + "/safari-host/orvalo-safari-host";
  EXPECT_TRUE(std::filesystem::exists(program)) << program;
  int in[2];
  int out[2];
  // Close-on-exec keeps stray pipe ends out of the host. The copies dup2 puts on 0 and 1 do not
  // inherit the flag, so those two stay open.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A host that refused the stream closes its input; writing on must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // If the program cannot be started the child exits with 127, which no case below expects.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from where the last one stopped.
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;  // the host stopped reading: it refused the stream
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  HostRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash by signal 11 gives 139, so it cannot be mistaken for the refusal status 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

TEST(SafariHostProgramTest, EndsCleanlyOnTheEndOfInputAndRefusesBrokenStreams) {
  auto length = [](std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); };
  const std::string hello =
      orv::safari::encodeNativeMessage(R"({"event":"message","page":"p1","name":"m","userInfo":{"type":"hello"}})")
          .value();
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  // Input that ends between frames gives 0 and a broken stream gives 1. The last case promises 50
  // bytes but delivers 8 before the end.
  const Case cases[] = {
      {"a page's hello, then the end", hello, 0},
      {"bad JSON is dropped", orv::safari::encodeNativeMessage("{not json").value() + hello, 0},
      {"a length above the cap", length(0x7FFFFFFFu) + hello, 1},
      {"a message cut off", length(50) + "{\"event\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = runHost(c.input);
    EXPECT_EQ(run.status, c.status);
    // Nothing is written back in any case, the page's hello included.
    EXPECT_TRUE(run.output.empty());
  }
}
