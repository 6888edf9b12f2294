// Browser-bridge figures on loopback: the round-trip latency of one automatic fill request (client seals
// "requestLoginDetail", the server identifies the client, opens the envelope, asks a vault of 1,000 logins
// for the ranked login and seals the answer, the client opens it) and the fill requests per second that the
// server answers with several clients asking at once. The clients are Beast WebSocket clients with
// permessage-deflate, each on its own thread; the server's callbacks run on this program's main loop.
//
//   bench_bridge    builds the vault in a temporary home, measures and prints the figures
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Boost 1.74's Asio needs <utility> before its headers under C++20.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "BenchSupport.h"
#include "autofill/VTBrowserApplication.h"
#include "autofill/VTBrowserHelper.h"
#include "bridgecipher/VTBrowserEncryption.h"
#include "kit/QNData.h"
#include "kit/QNJSON.h"
#include "kit/QNLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "vault/VTKeychain.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTSensitiveSettings.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr int kLogins = 1000;
constexpr int kLatencyRuns = 2000;
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 2500;

// Only what the server needs of the application for automatic fills: the open vault.
class BenchApplication : public VTNullBrowserApplication {
 public:
  std::shared_ptr<VTStore> currentStore() override { return store; }

  std::shared_ptr<VTStore> store;
};

class Client {
 public:
  Client(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws_.set_option(deflate);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1?clientId=safari&clientName=safari");
    ws_.text(true);
  }
  std::string roundTrip(const std::string& frame) {
    ws_.write(net::buffer(frame));
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }
  ~Client() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Runs the work on a client thread while the main loop serves the bridge.
void runWhileServing(const std::function<void()>& work, int threads = 1) {
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      work();
      ++done;
    });
  }
  orv::MainRunLoop::runUntil([&] { return done.load() == threads; }, 600s);
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main() {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QN_setLogAction([](QNLogLevel, const std::string&, const std::string&) {});  // the bridge logs every message
  std::string home = (fs::temp_directory_path() / "orvalo-bench-bridge-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(name, (home + "/" + name).c_str(), 1);
  }
  VTKeychain::setKeychain(std::make_shared<orv::InMemoryKeychain>());
  VTSensitiveSettings::sharedSettings()->setSecurityPolicy(
      VTItemSecurityPolicy(true, VTVerificationMethod::none, false), 0).value();

  auto app = std::make_shared<BenchApplication>();
  app->store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(home + "/vault"));
  if (!app->store->createNewDatabaseWithPasswordKey(securityRandomDataWithLength(32),
                                                    securityRandomDataWithLength(16), orv::newUUIDString())) {
    return 1;
  }
  app->store->syncDispatch([&] {
    for (int i = 0; i < kLogins; ++i) {
      auto login = bench::sampleLogin(i);
      login->setStore(app->store);
      app->store->trunk()->insertItem(login);
    }
  });

  auto helper = VTBrowserHelper::create(app, VTBrowserHelperOptions{"127.0.0.1", {0}, std::nullopt});
  if (!helper->listeningPort()) return 1;
  const std::uint16_t port = *helper->listeningPort();
  const auto keyText = orv::UserDefaults::suite(orv::paths::kAppGroupIdentifier)->stringForKey(kVTSafariKeyDefaultsKey);
  const auto key = VTBridgeDecodeKey(keyText.value_or(""));
  if (!key) return 1;
  const orv::Map request{{"tabId", "tab-1"},
                         {"pageURL", "https://login.example7.com/signin"},
                         {"frameURLs", orv::Array{}},
                         {"reason", "auto"},
                         {"username", nullptr}};
  const std::string frame = *VTBridgeSealEnvelope("requestLoginDetail", orv::Value(request), *key);

  // Check one answer before measuring.
  bool answered = false;
  runWhileServing([&] {
    Client client(port);
    auto answer = VTBridgeParseFrame(client.roundTrip(frame));
    auto payload = answer ? VTBridgeOpenEnvelope(*answer, *key) : std::nullopt;
    answered = payload && (*payload)["username"].string().find("@mail.example.org") != std::string::npos;
  });
  if (!answered) {
    std::fprintf(stderr, "the bridge did not answer the fill request\n");
    return 1;
  }

  std::vector<double> latencies;
  latencies.reserve(kLatencyRuns);
  runWhileServing([&] {
    Client client(port);
    for (int i = 0; i < kLatencyRuns; ++i) {
      auto start = bench::Clock::now();
      client.roundTrip(frame);
      latencies.push_back(bench::msSince(start));
    }
  });
  double mean = 0;
  for (double value : latencies) mean += value;
  mean /= static_cast<double>(latencies.size());
  std::printf("fill round trip, 1 client, %d requests: mean %.3f ms, median %.3f ms, p99 %.3f ms\n", kLatencyRuns, mean,
              percentile(latencies, 0.5), percentile(latencies, 0.99));

  auto start = bench::Clock::now();
  runWhileServing(
      [&] {
        Client client(port);
        for (int i = 0; i < kRequestsPerClient; ++i) client.roundTrip(frame);
      },
      kClients);
  const double seconds = bench::msSince(start) / 1000.0;
  std::printf("fill requests answered, %d clients x %d requests: %.0f per second\n", kClients, kRequestsPerClient,
              kClients * kRequestsPerClient / seconds);

  helper->stopServer();
  VTKeychain::setKeychain(nullptr);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
