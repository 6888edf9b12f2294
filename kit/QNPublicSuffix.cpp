/*
 * Finds the registrable domain or public suffix of a host by walking a tree of rules from the
 * host's last label leftwards, and adds small helpers for URLs and header values. The tree comes
 * from the first candidate resource that loads, gets the default rule and is then cached behind a
 * mutex. A host is split into labels, the walk collects the longest matching normal and exception
 * rules, and their lengths decide how many labels to join into the answer. The URL overloads pass
 * their host to the host overloads, and the query dictionaries share one pair splitter.
 */
#include "kit/QNPublicSuffix.h"

#include <filesystem>
#include <functional>
#include <mutex>

#include "kit/QNString.h"
#include "platform/foundation/FileUtil.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/NoDestructor.h"
#include "platform/foundation/ThreadAnnotations.h"

// Where the build put the resource and where installing puts it (set for this file by kit/CMakeLists.txt).
#ifndef ORVALO_ETLD_BUILD_PATH
#define ORVALO_ETLD_BUILD_PATH ""
#endif
#ifndef ORVALO_ETLD_INSTALL_PATH
#define ORVALO_ETLD_INSTALL_PATH ""
#endif

namespace {

// Only the letters A to Z are changed, whatever the locale; other bytes, such as those of UTF-8
// labels, stay as they are.
std::string lowercaseLabel(std::string_view label) {
  std::string out(label);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty labels are kept, so "a..b" gives "a", "" and "b". The result holds at least one label,
// even for an empty host, and callers can index the last one.
std::vector<std::string> splitLabels(std::string_view host) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    out.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Copies one dictionary level into the tree and recurses into its sub-dictionaries. The markers
// "." and "!" are added as ordinary children, which is how isRule and isException find them. The
// depth limit bounds the recursion; one dictionary nested too deep makes the whole load fail
// instead of leaving a partial tree in use.
bool addPropertyListLevel(const orv::Value& dict, QNETLDRuleTree::Level level,
                          const std::function<QNETLDRuleTree::Level(QNETLDRuleTree::Level, const std::string&)>& add,
                          int depth) {
  if (!dict.isMap() || depth > 64) return false;
  for (const auto& [label, sub] : dict.map()) {
    QNETLDRuleTree::Level child = add(level, label);
    // Leaves may be written as anything (an empty dictionary, true); only dictionaries have children.
    if (sub.isMap() && !addPropertyListLevel(sub, child, add, depth + 1)) return false;
  }
  return true;
}

// A candidate that can't be read, parsed or turned into a tree is passed over for the next one.
// The default rule is added here only, so trees built directly by fromPropertyList or fromRules
// lack it until addDefaultRule is called.
std::optional<QNETLDRuleTree> loadRuleTree() {
  for (const auto& path : QNETLDResourceCandidatePaths()) {
    auto bytes = orv::readFile(path);
    if (!bytes) continue;
    auto parsed = orv::propertyListFromXML(*bytes);
    if (!parsed) continue;
    auto tree = QNETLDRuleTree::fromPropertyList(*parsed);
    if (!tree) continue;
    tree->addDefaultRule();
    return tree;
  }
  return std::nullopt;
}

}  // namespace

// ---- The rule tree ----

QNETLDRuleTree::QNETLDRuleTree() : levels_(1) {}

// Returns the existing child when the label is already there, so rules with a common ending share
// their nodes and duplicates add nothing. A level is an index into levels_, which stays valid as
// the vector grows.
QNETLDRuleTree::Level QNETLDRuleTree::addChild(Level level, const std::string& label) {
  auto it = levels_[level].find(label);
  if (it != levels_[level].end()) return it->second;
  const auto child = static_cast<Level>(levels_.size());
  levels_.emplace_back();
  // The parent is looked up by index again because emplace_back may have moved the maps, so no
  // reference or iterator from before may be used here.
  levels_[level].emplace(label, child);
  return child;
}

std::optional<QNETLDRuleTree::Level> QNETLDRuleTree::child(Level level, std::string_view label) const {
  if (level >= levels_.size()) return std::nullopt;
  auto it = levels_[level].find(std::string(label));
  if (it == levels_[level].end()) return std::nullopt;
  return it->second;
}

std::optional<QNETLDRuleTree> QNETLDRuleTree::fromPropertyList(const orv::Value& root) {
  if (!root.isMap()) return std::nullopt;
  QNETLDRuleTree tree;
  // Labels are stored in lower case because collectMatches lowers the host's labels before it
  // looks them up.
  auto add = [&tree](Level level, const std::string& label) { return tree.addChild(level, lowercaseLabel(label)); };
  if (!addPropertyListLevel(root, kRoot, add, 0)) return std::nullopt;
  return tree;
}

QNETLDRuleTree QNETLDRuleTree::fromRules(const std::vector<std::string>& rules) {
  QNETLDRuleTree tree;
  for (const auto& raw : rules) {
    std::string_view rule = raw;
    const bool exception = !rule.empty() && rule[0] == '!';
    if (exception) rule.remove_prefix(1);
    if (rule.empty()) continue;
    auto labels = splitLabels(rule);
    Level level = kRoot;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) level = tree.addChild(level, lowercaseLabel(*it));
    tree.addChild(level, std::string(exception ? kExceptionKey : kRuleEndKey));
  }
  return tree;
}

// Calling this twice is harmless, since addChild reuses the nodes it finds.
void QNETLDRuleTree::addDefaultRule() {
  addChild(addChild(kRoot, std::string(kWildcardKey)), std::string(kRuleEndKey));
}

// ---- Loading ----

std::vector<std::string> QNETLDResourceCandidatePaths() {
  std::vector<std::string> out;
  std::error_code ec;
  // The link names the running executable, so <prefix>/bin/program leads to <prefix>/share/orvalo:
  // the first parent_path drops the program's name, the second its folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back((exe.parent_path().parent_path() / "share" / "orvalo" / kQNETLDResourceName).string());
  }
  if (*ORVALO_ETLD_INSTALL_PATH) out.emplace_back(ORVALO_ETLD_INSTALL_PATH);
  if (*ORVALO_ETLD_BUILD_PATH) out.emplace_back(ORVALO_ETLD_BUILD_PATH);
  return out;
}

// Loading happens under the lock, so callers arriving together wait for one load instead of each
// doing their own. The tree is const once shared and can be read without the lock.
std::shared_ptr<const QNETLDRuleTree> etldRuleTree() {
  static orv::NoDestructor<orv::Guarded<std::shared_ptr<const QNETLDRuleTree>>> cache;
  auto& cached = *cache;
  orv::LockGuard lock(cached.mutex);
  if (!cached.value) {
    if (auto tree = loadRuleTree()) cached.value = std::make_shared<const QNETLDRuleTree>(std::move(*tree));
  }
  return cached.value;
}

// ---- The walks ----

namespace {

// The rules that match a host, by the list's formal algorithm: a rule matches when each of its labels, read
// from the right, equals the host's label at that place or is "*" (which stands for exactly one non-empty
// label). Only nodes where a rule ends count; a node that is merely the parent of longer rules is no rule.
struct RuleMatch {
  std::optional<std::size_t> longestRule;       // label count of the longest matching normal rule
  std::optional<std::size_t> longestException;  // label count of the longest matching exception rule
};

void collectMatches(const QNETLDRuleTree& tree, QNETLDRuleTree::Level level, const std::vector<std::string>& labels,
                    std::size_t matched, RuleMatch& match) {
  if (tree.isRule(level) && (!match.longestRule || *match.longestRule < matched)) match.longestRule = matched;
  if (tree.isException(level) && (!match.longestException || *match.longestException < matched)) {
    match.longestException = matched;
  }
  if (matched >= labels.size()) return;
  const std::string label = lowercaseLabel(labels[labels.size() - 1 - matched]);
  // An empty label matches nothing, not even "*". A label spelled like a marker must stop here
  // too, or the walk would step into the marker's node as if it were a label.
  if (label.empty() || label == QNETLDRuleTree::kExceptionKey || label == QNETLDRuleTree::kRuleEndKey) return;
  if (auto sub = tree.child(level, label)) collectMatches(tree, *sub, labels, matched + 1, match);
  // A label that is itself "*" has already taken the wildcard child above, so it is not followed a
  // second time.
  if (label != QNETLDRuleTree::kWildcardKey) {
    if (auto any = tree.child(level, QNETLDRuleTree::kWildcardKey)) {
      collectMatches(tree, *any, labels, matched + 1, match);
    }
  }
}

// The number of labels at the end of the host that form its public suffix: an exception rule prevails and
// stands for itself without its leftmost label; else the longest matching rule; 0 when none matches.
std::size_t publicSuffixLength(const std::vector<std::string>& labels, const QNETLDRuleTree& tree,
                               QNETLDRuleTree::Level level) {
  RuleMatch match;
  collectMatches(tree, level, labels, 0, match);
  if (match.longestException) return *match.longestException == 0 ? 0 : *match.longestException - 1;
  return match.longestRule.value_or(0);
}

// The count must not exceed the number of labels, or the start index wraps around. The first label
// must not be empty, as its dot would be lost; callers ensure this, since matched labels are never
// empty and the registrable domain's own label is checked first.
std::string joinedLastLabels(const std::vector<std::string>& labels, std::size_t count) {
  std::string out;
  for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += lowercaseLabel(labels[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> processRegisteredDomainForHostComponents(std::vector<std::string>& labels,
                                                                    const QNETLDRuleTree& tree,
                                                                    QNETLDRuleTree::Level level) {
  // "shop.example.co.uk" with the suffix "co.uk" has 4 labels and a suffix of 2, so the last 3 are
  // joined to "example.co.uk" and "shop" remains in labels. On nullopt the labels are left
  // untouched.
  const std::size_t suffix = publicSuffixLength(labels, tree, level);
  // The host is itself a public suffix (or shorter), or the label left of the suffix is empty.
  if (labels.size() <= suffix || labels[labels.size() - 1 - suffix].empty()) return std::nullopt;
  std::string out = joinedLastLabels(labels, suffix + 1);
  labels.resize(labels.size() - suffix - 1);
  return out;
}

std::optional<std::string> processPublicSuffixForComponents(std::vector<std::string>& labels,
                                                            const QNETLDRuleTree& tree,
                                                            QNETLDRuleTree::Level level) {
  const std::size_t suffix = publicSuffixLength(labels, tree, level);
  // The length is 0 when no rule matches and also when the winning exception has a single label.
  if (suffix == 0) return std::nullopt;
  std::string out = joinedLastLabels(labels, suffix);
  labels.resize(labels.size() - suffix);
  return out;
}

std::optional<std::string> registeredDomain(std::string_view host, const QNETLDRuleTree* tree) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '.' || host.back() == '.') return std::nullopt;
  auto labels = splitLabels(host);
  if (labels.size() == 1 || isIPAddress(host) || isIPv6Address(host)) return std::string(host);
  if (!tree) return std::nullopt;
  return processRegisteredDomainForHostComponents(labels, *tree, QNETLDRuleTree::kRoot);
}

std::optional<std::string> publicSuffix(std::string_view host, const QNETLDRuleTree* tree) {
  if (!tree || host.empty()) return std::nullopt;
  // With the list's default rule every last label would count as a suffix, so an address literal is
  // answered here: it has no public suffix.
  if (isIPAddress(host) || isIPv6Address(host)) return std::nullopt;
  // Outer dots are not refused up front as in registeredDomain. A trailing dot leaves an empty
  // last label, which matches no rule, so the answer is nullopt; ".com" still gives "com".
  auto labels = splitLabels(host);
  return processPublicSuffixForComponents(labels, *tree, QNETLDRuleTree::kRoot);
}

std::optional<std::string> registeredDomain(std::string_view host) {
  // The local shared pointer keeps the tree alive for the length of the call; the other overload
  // sees only a raw pointer, null when nothing could be loaded.
  auto tree = etldRuleTree();
  return registeredDomain(host, tree.get());
}

std::optional<std::string> publicSuffix(std::string_view host) {
  auto tree = etldRuleTree();
  return publicSuffix(host, tree.get());
}

// ---- URL helpers ----

std::optional<QNURL> URLWithStringAllowsNumberSign(std::string_view text) {
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  return QNURL::URLWithString(text);
}

std::optional<std::string> registeredDomain(const QNURL& url) {
  if (!url.host()) return std::nullopt;
  return registeredDomain(*url.host());
}

std::optional<std::string> publicSuffix(const QNURL& url) {
  if (!url.host()) return std::nullopt;
  return publicSuffix(*url.host());
}

std::string hostWithPort(const QNURL& url) {
  std::string host = url.host().value_or("");
  if (url.port()) return host + ":" + std::to_string(*url.port());
  return host;
}

namespace {

// Calls f for each piece with exactly one "=", in query order. "a=1&b&c=1=2&d=" yields ("a", "1")
// and ("d", ""); "b" has no "=" and "c=1=2" has two. A trailing "&" leaves an empty last piece,
// which is dropped for the same reason.
template <typename F>
void forEachQueryPair(const QNURL& url, F&& f) {
  if (!url.query()) return;
  std::string_view query = *url.query();
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      f(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

}  // namespace

std::map<std::string, std::string> queryDictionary(const QNURL& url) {
  std::map<std::string, std::string> out;
  forEachQueryPair(url, [&](std::string k, std::string v) { out[std::move(k)] = std::move(v); });
  return out;
}

std::map<std::string, std::string> queryDictionaryKeyInLowercase(const QNURL& url) {
  std::map<std::string, std::string> out;
  // Keys that differ only in the case of ASCII letters fall together and the last one wins:
  // "A=1&a=2" gives "a" with "2". Values keep their case.
  forEachQueryPair(url, [&](std::string k, std::string v) { out[lowercaseLabel(k)] = std::move(v); });
  return out;
}

QNOrderedDictionary<std::string> queryDictionaryInOrder(const QNURL& url) {
  QNMutableOrderedDictionary<std::string> out;
  forEachQueryPair(url, [&](std::string k, std::string v) { out.setObject(std::move(v), k); });
  return out;
}

// The first piece that starts with "filename=" decides. The comparison is case-sensitive and
// anchored at the start of the piece, so it relies on the pieces arriving trimmed; "filename*="
// does not match.
std::optional<std::string> QN_contentDispositionFilename(std::string_view contentDisposition) {
  auto parts = trimmedComponentsSeparatedByString(contentDisposition, ";", 0);
  if (!parts) return std::nullopt;
  static constexpr std::string_view kPrefix = "filename=";
  for (const auto& part : *parts) {
    if (part.rfind(kPrefix, 0) != 0) continue;
    std::string name = part.substr(kPrefix.size());
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
  }
  return std::nullopt;
}
