// Reading and writing a CSV document of 100,000 logins (plus the header), measured with Google Benchmark and
// then compared with Python's csv module on the same file. Python runs in a child process and is timed the
// same way as the summary figures here: the best of several runs, decoding and encoding included.
//
// Reading is dominated by allocating the 500,000 field strings. Google Benchmark's loop frees each result
// before the next read, and glibc hands that memory back to the kernel, so its read figure includes faulting
// fresh pages in again, as a one-off import does; the summary's best run usually finds the memory warm.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "importexport/RDVCSVSerialization.h"

namespace {

using Records = RDVCSVSerialization::Records;
constexpr auto kUTF8 = RDVCSVSerialization::kUTF8StringEncoding;
constexpr int kDataRows = 100000;
constexpr int kSummaryRuns = 5;

// Logins in the Safari-style layout, with the awkward fields real exports hold now and then: commas and quotes
// in passwords, line breaks in titles, non-ASCII text.
Records makeRecords() {
  std::mt19937 rng(2024);
  const std::string passwordChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&*+-=?@^_~,\"";
  Records records;
  records.reserve(kDataRows + 1);
  records.push_back({"Title", "Url", "Username", "Password", "OTPAuth"});
  for (int i = 0; i < kDataRows; ++i) {
    std::string title = "Site " + std::to_string(i);
    if (i % 17 == 0) title += " \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
    if (i % 101 == 0) title += "\r\nsecond line";
    std::string password;
    for (int k = 0; k < 16; ++k) password += passwordChars[rng() % passwordChars.size()];
    std::string otp;
    if (i % 5 == 0) otp = "otpauth://totp/Site%20" + std::to_string(i) + "?secret=JBSWY3DPEHPK3PXP&issuer=Site";
    records.push_back({title, "https://www.example" + std::to_string(i % 997) + ".com/login",
                       "user" + std::to_string(i) + "@example.com", password, otp});
  }
  return records;
}

const Records& records() {
  static const Records r = makeRecords();
  return r;
}

const orv::Bytes& document() {
  static const orv::Bytes d = *RDVCSVSerialization::dataWithCSVRecords(records(), kUTF8, 0);
  return d;
}

void BM_ReadCSV(benchmark::State& state) {
  const orv::Bytes& data = document();
  for (auto _ : state) {
    auto read = RDVCSVSerialization::CSVRecordsWithData(data, kUTF8, 0);
    benchmark::DoNotOptimize(read);
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(records().size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadCSV)->Unit(benchmark::kMillisecond);

void BM_WriteCSV(benchmark::State& state) {
  const Records& rows = records();
  for (auto _ : state) {
    auto data = RDVCSVSerialization::dataWithCSVRecords(rows, kUTF8, 0);
    benchmark::DoNotOptimize(data);
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCSV)->Unit(benchmark::kMillisecond);

template <typename F>
double bestSeconds(F&& work) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < kSummaryRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

const char* kPythonScript = R"PY(
import csv, io, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    data = f.read()
best_read = best_write = float("inf")
rows = None
for _ in range(runs):
    start = time.perf_counter()
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    best_read = min(best_read, time.perf_counter() - start)
for _ in range(runs):
    start = time.perf_counter()
    out = io.StringIO(newline="")
    csv.writer(out, lineterminator="\r\n").writerows(rows)
    encoded = out.getvalue().encode("utf-8")
    best_write = min(best_write, time.perf_counter() - start)
print(len(rows), best_read, best_write, len(encoded))
)PY";

struct PythonFigures {
  bool ok = false;
  long rows = 0;
  double readSeconds = 0, writeSeconds = 0;
  long writtenBytes = 0;
};

PythonFigures timePython(const std::filesystem::path& csvPath, const std::filesystem::path& scriptPath) {
  PythonFigures figures;
  std::ofstream(scriptPath, std::ios::binary) << kPythonScript;
  const std::string command = "python3 '" + scriptPath.string() + "' '" + csvPath.string() + "' " +
                              std::to_string(kSummaryRuns) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return figures;
  std::string output;
  std::array<char, 512> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  std::istringstream in(output);
  if (status == 0 && (in >> figures.rows >> figures.readSeconds >> figures.writeSeconds >> figures.writtenBytes)) {
    figures.ok = true;
  } else {
    std::cerr << "python3 failed: " << output << "\n";
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double rows = static_cast<double>(records().size());
  std::cout << "CSV document: " << records().size() << " records, " << document().size() << " bytes\n";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Summary: the best of several runs, measured the same way as in Python.
  const double ourRead = bestSeconds([] {
    auto read = RDVCSVSerialization::CSVRecordsWithData(document(), kUTF8, 0);
    benchmark::DoNotOptimize(read);
  });
  const double ourWrite = bestSeconds([] {
    auto data = RDVCSVSerialization::dataWithCSVRecords(records(), kUTF8, 0);
    benchmark::DoNotOptimize(data);
  });

  const auto folder = std::filesystem::temp_directory_path() / ("orvalo-bench-csv-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto csvPath = folder / "logins.csv";
  {
    std::ofstream out(csvPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(document().data()), static_cast<std::streamsize>(document().size()));
  }
  const PythonFigures python = timePython(csvPath, folder / "time_csv.py");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  std::printf("\nSummary (best of %d runs, %.0f records)\n", kSummaryRuns, rows);
  std::printf("  Orvalo read:  %12.0f rows/s\n", rows / ourRead);
  std::printf("  Orvalo write: %12.0f rows/s\n", rows / ourWrite);
  if (!python.ok) {
    std::printf("  Python csv: not measured (python3 unavailable)\n");
    return 0;
  }
  // Python ends its output with a line break; ours has none after the last record.
  if (python.rows != static_cast<long>(rows) || python.writtenBytes != static_cast<long>(document().size()) + 2) {
    std::printf("  Python csv saw %ld records / wrote %ld bytes: the documents differ\n", python.rows,
                python.writtenBytes);
  }
  std::printf("  Python read:  %12.0f rows/s\n", rows / python.readSeconds);
  std::printf("  Python write: %12.0f rows/s\n", rows / python.writeSeconds);
  std::printf("  Read  speed-up over Python: %.2fx\n", python.readSeconds / ourRead);
  std::printf("  Write speed-up over Python: %.2fx\n", python.writeSeconds / ourWrite);
  return 0;
}
