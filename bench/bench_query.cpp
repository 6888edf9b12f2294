// Query figures for a vault of 10k records: one search keystroke over all fields (what the item list does on
// every key: the category's records, the keyword filter, the title sort with favourites first, the letter
// sections), and the autofill ranking of the logins for a page (matching the page's domains over 10k
// logins, then ranking the matches; also the ranking of all 10k logins at once, the worst case).
//
//   bench_query [N]  builds the vaults (of N records, 10k without), measures, prints the figures and checks
//                    the targets (exit status 1 when one is missed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/QNData.h"
#include "kit/QNLogger.h"
#include "kit/QNString.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UUID.h"
#include "vault/VTItemComparators.h"
#include "vault/VTItemKinds.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTStoreTrunkData.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ItemPtr = std::shared_ptr<VTItem>;
using ItemArray = std::vector<ItemPtr>;

namespace {

int kRecords = 10000;  // or the first argument
constexpr double kKeystrokeTargetMs = 5.0;
constexpr double kRankingTargetMs = 2.0;
constexpr int kRuns = 25;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of the calling thread, in milliseconds. The store's queue runs a synchronous block on
// the calling thread, so this is the work of one query, without the time other processes of a busy machine
// took from it.
double threadCPUms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Medians of a number of runs of the block: elapsed time and processor time.
struct Figure {
  double median = 0;
  double cpuMedian = 0;
  std::size_t result = 0;  // what the block reported (rows, records), the same every run
};

Figure measure(const std::function<std::size_t()>& block) {
  std::vector<double> times;
  std::vector<double> cpuTimes;
  std::size_t result = block();  // warm-up: first-use caches (sort readings, search texts, public-suffix rules)
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    double cpuStart = threadCPUms();
    result = block();
    cpuTimes.push_back(threadCPUms() - cpuStart);
    times.push_back(msSince(start));
  }
  std::sort(times.begin(), times.end());
  std::sort(cpuTimes.begin(), cpuTimes.end());
  return Figure{times[times.size() / 2], cpuTimes[cpuTimes.size() / 2], result};
}

std::string site(int i) { return "example" + std::to_string(i % 500) + ".com"; }

void fillBase(VTItem& item, int i, const std::string& title) {
  item.setUuid(orv::newUUIDString());
  item.setTitle(title);
  item.setNotes("Recovery codes kept on paper in the blue folder. Security question: first pet's name. #" +
                std::to_string(i));
  item.setTags(std::vector<std::string>{i % 3 ? "work" : "personal", "tag" + std::to_string(i % 20)});
  item.setCustomFields(
      std::vector<VTItemCustomField>{VTItemCustomField("Account number", std::to_string(900000 + i), false),
                                     VTItemCustomField("PIN", std::to_string(i % 10000), true)});
  item.setCreatedAt(1600000000 + i);
  item.setUpdatedAt(1650000000 + i);
  item.setFavIdx(i % 97 == 0 ? 1000 + i : 0);
  item.setArchived(i % 50 == 0);
}

// Mostly logins; every kind present; a few titles in Chinese; a few logins of a brand under country suffixes.
ItemPtr sampleRecord(int i, bool loginsOnly) {
  const int kind = loginsOnly ? 0 : i % 10;
  std::string title = (i % 100 == 7 ? std::string("招商银行 ") : std::string("Account ")) + std::to_string(i) +
                      " at " + site(i);
  if (kind < 6) {
    auto login = std::make_shared<VTLoginItem>();
    fillBase(*login, i, title);
    login->setUsername("user" + std::to_string(i) + "@mail.example.org");
    login->setPassword("pw-" + std::to_string(i * 7919 % 100003) + "-q");
    if (i % 250 == 1) {
      login->setDomains(std::vector<std::string>{"amazon" + VTBrandDomainSuffixes()[i % 16]});
    } else {
      login->setDomains(std::vector<std::string>{site(i), "login." + site(i)});
    }
    login->setPasswordHistories(
        std::vector<VTItemHistoryValue>{VTItemHistoryValue("old-password-" + std::to_string(i), 1620000000)});
    return login;
  }
  if (kind == 6) {
    auto card = std::make_shared<VTBankCardItem>();
    fillBase(*card, i, "Card " + std::to_string(i));
    card->setCardNumber("4111 1111 1111 " + std::to_string(1000 + i % 9000));
    card->setCardBrand("VISA");
    return card;
  }
  if (kind == 7) {
    auto note = std::make_shared<VTSecureNoteItem>();
    fillBase(*note, i, "Note " + std::to_string(i));
    return note;
  }
  if (kind == 8) {
    auto id = std::make_shared<VTIdentificationItem>();
    fillBase(*id, i, "Passport " + std::to_string(i));
    id->setIdentificationType(i % 2 ? "Passport" : "Driver License");
    id->setIdentificationNumber("X" + std::to_string(7000000 + i));
    return id;
  }
  auto server = std::make_shared<VTServerItem>();
  fillBase(*server, i, "Server " + std::to_string(i));
  server->setServerHostname("host" + std::to_string(i) + ".internal.example.net");
  server->setSshUsername("deploy");
  return server;
}

std::shared_ptr<VTStore> buildStore(const std::string& path, bool loginsOnly) {
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(path));
  if (!store->createNewDatabaseWithPasswordKey(securityRandomDataWithLength(32),
                                               securityRandomDataWithLength(16), orv::newUUIDString())) {
    return nullptr;
  }
  store->syncDispatch([&] {
    for (int i = 0; i < kRecords; ++i) {
      ItemPtr record = sampleRecord(i, loginsOnly);
      record->setStore(store);
      store->trunk()->insertItem(record);
    }
  });
  return store;
}

// One keystroke of the item list in All Items: filter, sort by title, favourites first, letter sections.
std::size_t keystroke(VTStore& store, const std::string& text) {
  ItemArray items = store.allItems();
  std::vector<std::string> keywords =
      trimmedComponentsSeparatedByString(text, " ", 0).value_or(std::vector<std::string>());
  ItemArray matched;
  for (const auto& item : items) {
    if (item->matchsSearchKeywords(keywords, true)) matched.push_back(item);
  }
  // By title, then stably by favourite: one sort by favourite and title gives the same order.
  VTSortItemsByFavoriteAndTitle(matched);
  VTItemSectionMap sections =
      VTStore::letterSectionMapForItems(matched, [](const VTItem& item) { return item.titleForSorting(); });
  return matched.size() + sections.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRecords = std::max(1, std::atoi(argv[1]));
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  QNLoggerSetEnabled(false);
  std::string base = (fs::temp_directory_path() / "orvalo-bench-query-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;

  bool met = true;
  std::printf("Medians of %d runs: elapsed time / processor time of the thread (ms)\n\n", kRuns);
  {
    auto store = buildStore(base + "/mixed.orvalodb", false);
    if (!store) return 1;
    std::printf("Search keystroke over all fields, All Items of %d records\n", kRecords);
    const char* texts[] = {"a", "ex", "example42", "user 123", "paper pet", "zzzz"};
    Figure worst;
    for (const char* text : texts) {
      Figure f = measure([&] { return keystroke(*store, text); });
      if (f.median > worst.median) worst = f;
      std::printf("  %-12s %8.2f / %6.2f   (rows and section titles: %zu)\n",
                  (std::string("\"") + text + "\"").c_str(), f.median, f.cpuMedian, f.result);
    }
    // The keystroke that keeps most records, step by step, and per record.
    {
      ItemArray items = store->allItems();
      const std::vector<std::string> keywords{"a"};
      ItemArray matched;
      Figure filter = measure([&] {
        matched.clear();
        for (const auto& item : items)
          if (item->matchsSearchKeywords(keywords, true)) matched.push_back(item);
        return matched.size();
      });
      const ItemArray unsorted = matched;
      Figure sort = measure([&] {
        matched = unsorted;
        VTSortItemsByFavoriteAndTitle(matched);
        return matched.size();
      });
      Figure sections = measure([&] {
        return VTStore::letterSectionMapForItems(matched, [](const VTItem& item) { return item.titleForSorting(); })
            .count();
      });
      const double perRecord = 1000.0 / static_cast<double>(std::max<std::size_t>(1, items.size()));
      std::printf("  \"a\" by step: filter %.2f / %.2f, sort %.2f / %.2f, sections %.2f / %.2f ms"
                  "   (µs per record: %.3f, %.3f, %.3f)\n",
                  filter.median, filter.cpuMedian, sort.median, sort.cpuMedian, sections.median, sections.cpuMedian,
                  filter.median * perRecord, sort.median * perRecord, sections.median * perRecord);
    }
    bool ok = worst.median <= kKeystrokeTargetMs;
    met = met && ok;
    std::printf("target: a keystroke <= %.0f ms: slowest %.2f / %.2f -> %s\n\n", kKeystrokeTargetMs, worst.median,
                worst.cpuMedian, ok ? "met" : "NOT met");
  }
  {
    auto store = buildStore(base + "/logins.orvalodb", true);
    if (!store) return 1;
    std::printf("Autofill ranking, %d logins\n", kRecords);
    Figure match = measure([&] {
      ItemArray matches = store->loginItemsForDomains({"login.example42.com"});
      return VTStore::sortedItemsForList(matches, std::string("user542@mail.example.org"), "login.example42.com")
          .size();
    });
    std::printf("  match a page's domain, rank the matches     %8.2f / %6.2f   (logins: %zu)\n", match.median,
                match.cpuMedian, match.result);
    Figure brand = measure([&] {
      ItemArray matches = store->loginItemsForDomains({"www.amazon.de", "amazon.de"});
      return VTStore::sortedItemsForList(matches, std::nullopt, "www.amazon.de").size();
    });
    std::printf("  the same for a brand page (17 domains)      %8.2f / %6.2f   (logins: %zu)\n", brand.median,
                brand.cpuMedian, brand.result);
    ItemArray all = store->loginItems();
    Figure rankAll = measure([&] {
      return VTStore::sortedItemsForList(all, std::string("user542@mail.example.org"), "login.example42.com").size();
    });
    std::printf("  rank all %zu unarchived logins for a page %8.2f / %6.2f\n", all.size(), rankAll.median,
                rankAll.cpuMedian);
    const Figure& slower = match.median >= brand.median ? match : brand;
    bool ok = slower.median <= kRankingTargetMs;
    met = met && ok;
    std::printf("target: the ranking for a page <= %.0f ms: %.2f / %.2f -> %s\n", kRankingTargetMs, slower.median,
                slower.cpuMedian, ok ? "met" : "NOT met");
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return met ? 0 : 1;
}
