#pragma once
// Types and free functions of the store's read side: the domain test the login matching and ranking use,
// the ranked candidate, the section maps of item lists and the built-in lists of domains that count as one
// site. The store's query operations themselves are members of VTStore (vault/VTStore.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/QNOrderedDictionary.h"

class VTItem;

// Whether a host (possibly "host:port") lies at or below a record domain (possibly "domain:port"). Both are
// lower-cased and split into host and port (no port reads as 0). True when the host equals the domain's host
// or ends with "." followed by it, and the domain has no port or the same port as the host.
bool hasDomainSuffix(std::string_view host, std::string_view domain);

// One ranked candidate of the autofill ranking.
struct _VTScoreStruct {
  std::shared_ptr<VTItem> obj;
  std::int64_t score = 0;
};

// Section title -> the records of that section, sections in display order.
using VTItemSectionMap = QNMutableOrderedDictionary<std::vector<std::shared_ptr<VTItem>>>;
// The text a record is sectioned by (its sort title, its first domain, ...); nullopt when it has none.
using VTItemSectionKey = std::function<std::optional<std::string>(const VTItem& item)>;

// Registrable domains that belong to one site (a company's mail and account domains, a family of
// question-and-answer sites): a page on one of them is offered the logins stored under the others.
const std::vector<std::vector<std::string>>& VTEquivalentDomainGroups();
// Brand names (registrable names without their suffix) that are one site under every country suffix below.
const std::vector<std::string>& VTBrandDomainLabels();
// The country suffixes of the brand names, each with its leading ".", in the order they are tried.
const std::vector<std::string>& VTBrandDomainSuffixes();
