// The MessagePack encoder on what a save of "Trunk" encodes: the record maps of 10,000 logins, into secret
// bytes (the save's form) and into plain bytes. Printed: median and range over the runs, and the bytes.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "kit/QNMessagePack.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kRuns = 21;

}  // namespace

int main() {
  orv::Array records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) records.push_back(orv::Value(bench::sampleLogin(i)->jsonDictionaryForStore()));
  const orv::Value trunk(orv::Map{{"v", 1}, {"items", std::move(records)}});

  bench::Samples secret, plain;
  std::size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = bench::Clock::now();
    auto sealed = QNMessagePackEncodeSecret(trunk);
    secret.add(bench::msSince(start));
    bytes = sealed ? sealed->size() : 0;
    start = bench::Clock::now();
    auto open = QNMessagePackEncode(trunk);
    plain.add(bench::msSince(start));
    if (!sealed || !open) return 1;
  }
  std::printf("bench_messagepack: %d records, %zu bytes, %d runs\n", kRecords, bytes, kRuns);
  std::printf("%-32s median %7.2f ms   range %7.2f – %7.2f ms\n", "encode into secret bytes", secret.at(0.5),
              secret.at(0), secret.at(1));
  std::printf("%-32s median %7.2f ms   range %7.2f – %7.2f ms\n", "encode into plain bytes", plain.at(0.5),
              plain.at(0), plain.at(1));
  return 0;
}
