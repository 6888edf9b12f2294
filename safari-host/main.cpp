// orvalo-safari-host: the Safari extension on Linux. The browser starts it and speaks native messaging on
// its standard input and output; it relays the pages' messages to Orvalo's browser bridge and the answers
// back, and ends when the browser closes its input or sends a frame it cannot read.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "platform/dispatch/Dispatch.h"
#include "platform/safari/SafariHost.h"
#include "safari-extension/SafariExtensionHandler.h"

int main() {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  // A browser that went away must not kill the host in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);

  auto handler = SafariExtensionHandler::create(nullptr);
  orv::safari::SafariHost host(0, 1, handler);
  handler->setBrowser(host.browser());
  host.start();
  while (!host.finished()) {
    orv::MainRunLoop::runUntil([&host] { return host.finished(); }, std::chrono::hours(24));
  }
  const auto ending = host.ending();
  if (ending == orv::safari::SafariHost::Ending::BrokenFrame) {
    std::fprintf(stderr, "orvalo-safari-host: a message length above the limit; input closed\n");
  }
  return ending == orv::safari::SafariHost::Ending::EndOfInput ? 0 : 1;
}
