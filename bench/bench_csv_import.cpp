// Importing a CSV file of 10,000 logins into a vault, as the CSV import sheet does once the columns are
// assigned: the file read and parsed, then every record added as a login inside one store batch, with the
// metadata blocks and the trunk written at the end. Printed: the best and the median of several runs, each
// into a fresh vault, without and with the check for existing logins.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "importexport/RDVCSVSerialization.h"
#include "kit/QNData.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/UUID.h"
#include "shell/csvimport/VTMCSVImportCore.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"

namespace {

constexpr int kRows = 10000;
constexpr int kRuns = 5;

std::string makeFile() {
  std::string text = "Title,Username,Password,URL\r\n";
  for (int i = 0; i < kRows; ++i) {
    text += "Site " + std::to_string(i) + ",user" + std::to_string(i) + "@example.com,pw-" + std::to_string(i * 7919) +
            ",https://www.example" + std::to_string(i % 997) + ".com/login";
    if (i + 1 < kRows) text += "\r\n";
  }
  return text;
}

std::shared_ptr<VTStore> newVault(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(folder.string()));
  if (!store->createNewDatabaseWithPasswordKey(securityRandomDataWithLength(32),
                                               securityRandomDataWithLength(16), orv::newUUIDString()))
    return nullptr;
  return store;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  const auto root = std::filesystem::temp_directory_path() / ("bench_csv_import_" + orv::newUUIDString());
  std::filesystem::create_directories(root);
  const std::string csvPath = (root / "logins.csv").string();
  std::ofstream(csvPath, std::ios::binary) << makeFile();

  VTMCSVImportColumns columns;
  columns.title = 0;
  columns.username = 1;
  columns.password = 2;
  columns.url = 3;

  int status = 0;
  for (const bool skipExisting : {false, true}) {
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; ++run) {
      auto store = newVault(root / ("vault-" + std::to_string(skipExisting) + "-" + std::to_string(run)));
      if (!store) return 1;
      const auto start = std::chrono::steady_clock::now();
      auto bytes = orv::readFile(csvPath);
      auto records = bytes
                         ? RDVCSVSerialization::CSVRecordsWithData(*bytes, RDVCSVSerialization::kUTF8StringEncoding, 0)
                         : std::nullopt;
      if (!records) return 1;
      VTMCSVImportOptions options;
      options.skipFirstLine = true;
      options.skipExisting = skipExisting;
      const auto result = VTMCSVImportRecords(store, *records, columns, options, std::chrono::system_clock::now());
      store->lock();  // the trunk is written before the figure is taken
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (result.imported() != kRows) {
        std::fprintf(stderr, "imported %d of %d\n", result.imported(), kRows);
        status = 1;
      }
      orv::MainRunLoop::drain();
    }
    std::printf("csv import of %d logins%s: best %.3f s, median %.3f s (%d runs)\n", kRows,
                skipExisting ? ", skipping existing ones" : "", *std::min_element(seconds.begin(), seconds.end()),
                median(seconds), kRuns);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
