#pragma once
// Registrable domains and public suffixes by the rules of the public-suffix list, and small URL helpers.
//
// The rules come as a tree (the "etld" resource, an XML property list made at build time from the
// published list): each level maps lower-case labels, read from the top-level domain leftwards, to the
// level of the labels that may stand left of them. "*" at a level stands for any label; "." inside a
// label's level marks the end of a rule (that label with everything right of it is a public suffix); "!"
// inside a label's level marks an exception rule (that label with everything right of it is registrable).
// A level without "." or "!" is only the parent of longer rules and no rule itself. The walks follow the
// list's formal algorithm: an exception rule that matches prevails, else the matching rule of most labels.
// A top-level label without a rule of its own takes the list's default rule: it is a public suffix of one
// label.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/QNOrderedDictionary.h"
#include "kit/QNURL.h"
#include "platform/foundation/Value.h"

class QNETLDRuleTree {
 public:
  using Level = std::uint32_t;
  static constexpr Level kRoot = 0;
  static constexpr std::string_view kWildcardKey = "*";
  static constexpr std::string_view kExceptionKey = "!";
  static constexpr std::string_view kRuleEndKey = ".";

  QNETLDRuleTree();
  // From the nested dictionaries of the resource; nullopt when the root is not a dictionary.
  static std::optional<QNETLDRuleTree> fromPropertyList(const orv::Value& root);
  // From rules in the list's notation ("com", "co.uk", "*.ck", "!www.ck").
  static QNETLDRuleTree fromRules(const std::vector<std::string>& rules);

  // The level under the label, or nullopt.
  std::optional<Level> child(Level level, std::string_view label) const;
  bool has(Level level, std::string_view label) const { return child(level, label).has_value(); }
  // Whether a rule, or an exception rule, ends at the level.
  bool isRule(Level level) const { return has(level, kRuleEndKey); }
  bool isException(Level level) const { return has(level, kExceptionKey); }
  // Adds the list's default rule "*" at the root.
  void addDefaultRule();
  std::size_t levelCount() const { return levels_.size(); }

 private:
  Level addChild(Level level, const std::string& label);
  std::vector<std::unordered_map<std::string, Level>> levels_;
};

// The resource's file name, and where it is looked for: beside an installed program
// (<prefix>/share/orvalo/etld.plist relative to the executable), the install prefix chosen at build time,
// then the build tree.
inline constexpr const char* kQNETLDResourceName = "etld.plist";
std::vector<std::string> QNETLDResourceCandidatePaths();

// The cached rule tree, loaded on first use; empty while no resource could be loaded (every later call
// tries again).
std::shared_ptr<const QNETLDRuleTree> etldRuleTree();

// The registrable domain of a host ("shop.example.co.uk" gives "example.co.uk"), in lower case. nullopt when
// the host starts or ends with ".", is itself a public suffix, or no rule tree could be loaded; a single
// label or an IP address literal comes back unchanged.
std::optional<std::string> registeredDomain(std::string_view host);
// The public suffix of a host ("shop.example.co.uk" gives "co.uk"); nullopt without a rule tree or when an
// exception rule leaves no suffix.
std::optional<std::string> publicSuffix(std::string_view host);
// The same against a given tree (nullptr: no tree).
std::optional<std::string> registeredDomain(std::string_view host, const QNETLDRuleTree* tree);
std::optional<std::string> publicSuffix(std::string_view host, const QNETLDRuleTree* tree);
// The two walks from the given level: the labels they answer with are consumed from the end.
std::optional<std::string> processRegisteredDomainForHostComponents(std::vector<std::string>& labels,
                                                                    const QNETLDRuleTree& tree,
                                                                    QNETLDRuleTree::Level level);
std::optional<std::string> processPublicSuffixForComponents(std::vector<std::string>& labels,
                                                            const QNETLDRuleTree& tree, QNETLDRuleTree::Level level);

// ---- URL helpers ----

// Text may carry a "#": everything from the first "#" on is dropped, then the text is parsed.
std::optional<QNURL> URLWithStringAllowsNumberSign(std::string_view text);
// registeredDomain and publicSuffix of the URL's host (nullopt without a host).
std::optional<std::string> registeredDomain(const QNURL& url);
std::optional<std::string> publicSuffix(const QNURL& url);
// "host:port" when the URL has a port, else the host alone (empty without a host).
std::string hostWithPort(const QNURL& url);
// The query split at "&", each piece at "="; only pieces of exactly two parts count, a later key replaces
// an earlier one. Nothing is percent-decoded.
std::map<std::string, std::string> queryDictionary(const QNURL& url);
std::map<std::string, std::string> queryDictionaryKeyInLowercase(const QNURL& url);
QNOrderedDictionary<std::string> queryDictionaryInOrder(const QNURL& url);
// The file name of a "Content-Disposition" header value (filename=..., quotes dropped), or nullopt.
std::optional<std::string> QN_contentDispositionFilename(std::string_view contentDisposition);
