/*
 * Turns the text of a skip file into rules and tells for a message's envelope which rule, if any,
 * lets it pass unscanned. Load reads the file and hands it to Parse, which cuts it into lines and
 * each line into conditions, and throws at the first bad one, so a caller gets the whole rule set
 * or none. Sender conditions on a line are joined in one rule, while recipient rules are kept in a
 * list of their own. Match tries the sender rules first, then asks that every recipient be
 * covered. It changes no state, so the rules stay as Parse left them.
 */
#include "service/skip_rules.h"

#include <arpa/inet.h>
#include <regex.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <utility>
#include <vector>

namespace qvmail {
namespace {

// Counted without the line end, and checked before comments are skipped, so an overlong comment
// line is refused too.
constexpr size_t kMaxLine = 2047;

// A compiled regular expression.
struct Pattern {
  regex_t compiled{};
  // Set only after regcomp succeeded; after a failure there is nothing for regfree to release.
  bool ready = false;  // compiled holds a compiled expression, to be freed
  Pattern() = default;
  // A copy would share the memory behind regex_t, and both destructors would free it.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    if (ready) regfree(&compiled);
  }

  bool Matches(const std::string& text) const {
    return regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  }
};

// An address (16 bytes: IPv4 as IPv4-mapped IPv6) and how many leading bits count.
struct Network {
  std::array<unsigned char, 16> address{};
  unsigned bits = 128;

  bool Contains(const std::array<unsigned char, 16>& other) const {
    for (unsigned bit = 0; bit < bits; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((address[bit / 8] & mask) != (other[bit / 8] & mask)) return false;
    }
    return true;
  }
};

// `text` as a 16-byte address; IPv4 as IPv4-mapped IPv6. False when it is neither.
bool ParseAddress(const std::string& text, std::array<unsigned char, 16>& out, bool& v4) {
  in_addr four{};
  if (inet_pton(AF_INET, text.c_str(), &four) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &four, 4);
    v4 = true;
    return true;
  }
  in6_addr six{};
  if (inet_pton(AF_INET6, text.c_str(), &six) == 1) {
    std::memcpy(out.data(), &six, 16);
    v4 = false;
    return true;
  }
  return false;
}

// Takes off one enclosing pair of angle brackets; "<>" gives the empty string, and an address with
// only one of the two is left as it is. The size test comes first because front and back need a
// non-empty string.
std::string Bare(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Comparing the sizes first keeps the read within both strings and stops a mere prefix from
// counting as equal.
bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An address condition: a whole address (its parts as written; either may be left open), or
// with `regex` a pattern searched for in the address.
struct AddressPattern {
  // Held by pointer because a Pattern can be neither copied nor moved, while the rules holding it
  // are moved into vectors.
  std::unique_ptr<Pattern> regex;
  bool null_sender = false;          // "<>": the empty address only
  std::optional<std::string> local;  // nothing: any local part
  std::optional<std::string> domain;  // nothing: any domain

  bool Matches(const std::string& given) const {
    const std::string address = Bare(given);
    // An expression is tried on the empty address too, so one that matches the empty string also
    // matches the null sender.
    if (regex) return regex->Matches(address);
    if (null_sender) return address.empty();
    // The last @ divides the address, so a quoted local part may hold one itself. The null sender
    // has none and so matches no local@ or @domain rule.
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    if (local && address.compare(0, at, *local) != 0) return false;
    return !domain || SameNoCase(address.substr(at + 1), *domain);
  }
};

// The characters that say an address was written as a regular expression.
constexpr const char* kExpressionCharacters = "\\^$[]()*";

// `where` is the "FILE:LINE: " prefix of every message, and `condition` the whole word from the
// line, used in messages only; `text` is what follows its colon. A weak expression is accepted
// with a warning, a malformed one throws.
AddressPattern ParseAddressPattern(const std::string& where, const std::string& condition,
                                   const std::string& text, std::vector<std::string>& warnings) {
  AddressPattern pattern;
  if (StartsWithNoCase(text, "regex:")) {
    const std::string expression = text.substr(6);
    if (expression.empty()) throw SkipRulesError(where + "no expression after \"" + condition + "\"");
    auto compiled = std::make_unique<Pattern>();
    // Without REG_EXTENDED this is a basic expression, in which a plain + or ( stands for itself.
    // REG_NOSUB suits Matches, which asks only whether there is a match.
    const int code = regcomp(&compiled->compiled, expression.c_str(), REG_ICASE | REG_NOSUB);
    if (code != 0) {
      char reason[256];
      regerror(code, &compiled->compiled, reason, sizeof reason);
      throw SkipRulesError(where + "bad regular expression \"" + expression + "\": " + reason);
    }
    compiled->ready = true;
    pattern.regex = std::move(compiled);
    // A closing $ after a backslash is taken as a literal dollar sign, not an anchor, so ^news\$
    // draws the warning.
    if (expression.front() != '^' || expression.back() != '$' ||
        (expression.size() >= 2 && expression[expression.size() - 2] == '\\')) {
      warnings.push_back(where + condition + " matches any address holding a match, not only " +
                         "whole addresses (anchor it: ^...$)");
    }
    return pattern;
  }
  const std::string address = Bare(text);
  // Must come before the test for an empty address, since Bare has already reduced "<>" to
  // nothing.
  if (text == "<>") {
    pattern.null_sender = true;
    return pattern;
  }
  if (address.empty()) throw SkipRulesError(where + "no address after \"" + condition + "\"");
  // The characters . and + are not in the set, as ordinary addresses contain them.
  if (address.find_first_of(kExpressionCharacters) != std::string::npos) {
    throw SkipRulesError(where + "\"" + address +
                         "\" is written as a regular expression; rules match whole addresses "
                         "(lists@example.org, @example.org, postmaster@), or write \"regex:" +
                         address + "\" to match part of an address");
  }
  const size_t at = address.rfind('@');
  if (at == std::string::npos) {
    throw SkipRulesError(where + "\"" + address +
                         "\" is no address: write local@domain, local@ or @domain");
  }
  // For "postmaster@" the @ is at 10 of 11 characters, so only the local part is set; for
  // "@example.org" it is at 0, so only the domain is.
  if (at > 0) pattern.local = address.substr(0, at);
  if (at + 1 < address.size()) pattern.domain = address.substr(at + 1);
  if (!pattern.local && !pattern.domain) {
    throw SkipRulesError(where + "\"@\" is no address: write local@domain, local@ or @domain");
  }
  return pattern;
}

Network ParseNetwork(const std::string& where, const std::string& text) {
  Network network;
  std::string address = text;
  const size_t slash = address.find('/');
  bool v4 = false;
  std::string bits;
  if (slash != std::string::npos) {
    bits = address.substr(slash + 1);
    address.resize(slash);
  }
  if (!ParseAddress(address, network.address, v4)) {
    throw SkipRulesError(where + "\"" + address + "\" is no IPv4 or IPv6 address");
  }
  const unsigned most = v4 ? 32 : 128;
  network.bits = most;
  if (slash != std::string::npos) {
    // At most three characters, all digits, are let through to stoul, so it can neither throw nor
    // overflow. The order of these tests matters.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(bits) > most) {
      throw SkipRulesError(where + "\"/" + bits + "\" is no prefix length 0-" +
                           std::to_string(most));
    }
    network.bits = static_cast<unsigned>(std::stoul(bits));
  }
  if (v4) network.bits += 96;
  return network;
}

// The line's blank-separated conditions.
std::vector<std::string> Conditions(const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t begin = line.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    size_t end = line.find_first_of(" \t", begin);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(begin, end - begin));
    pos = end;
  }
  return words;
}

// A rule on the envelope's sender side: every condition given must hold.
struct SenderRule {
  // The line without surrounding blanks; Match returns it as the reason for the skip.
  std::string line;
  std::optional<AddressPattern> from;
  std::optional<Network> network;
  std::optional<std::string> auth;  // "*": any authenticated name

  bool Matches(const SkipEnvelope& envelope, const std::optional<std::array<unsigned char, 16>>&
                                                 client) const {
    // A client whose address is unknown or unreadable never satisfies a Net: condition.
    if (network && (!client || !network->Contains(*client))) return false;
    // The name is compared exactly, case included, and even "*" needs a name that is not empty.
    if (auth && (envelope.authenticated.empty() ||
                 (*auth != "*" && *auth != envelope.authenticated))) {
      return false;
    }
    return !from || from->Matches(envelope.sender);
  }
};

struct RecipientRule {
  std::string line;
  AddressPattern to;
};

}  // namespace

// Defined here, so the constructor, destructor and moves below must stay in this file, where the
// type is complete. A moved-from SkipRules holds no Rules and may only be destroyed or assigned
// to.
struct SkipRules::Rules {
  std::vector<SenderRule> senders;
  std::vector<RecipientRule> recipients;
  std::vector<std::string> warnings;
};

SkipRules::SkipRules() : rules_(std::make_unique<Rules>()) {}
SkipRules::~SkipRules() = default;
SkipRules::SkipRules(SkipRules&&) noexcept = default;
SkipRules& SkipRules::operator=(SkipRules&&) noexcept = default;

SkipRules SkipRules::Parse(const std::string& path, const std::string& text) {
  SkipRules rules;
  size_t start = 0;
  // Blank and comment lines are numbered too, so messages give the line an editor shows.
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.size() > kMaxLine) throw SkipRulesError(where + "longer than 2047 bytes");
    std::vector<std::string> conditions = Conditions(line);
    // Only the first column marks a comment; an indented # or one after a condition is read as a
    // condition and refused.
    if (conditions.empty() || line[0] == '#' || line[0] == ':' || line[0] == '!') continue;
    // A line of one address and no prefix: a recipient, as rules were first written.
    if (conditions.size() == 1 && !StartsWithNoCase(conditions[0], "From:") &&
        !StartsWithNoCase(conditions[0], "To:") && !StartsWithNoCase(conditions[0], "Net:") &&
        !StartsWithNoCase(conditions[0], "Auth:")) {
      // Only the condition is rewritten; the rule keeps the line as it was written. A lone
      // regex:EXPR becomes a recipient rule this way as well.
      conditions[0] = "To:" + conditions[0];
    }
    SenderRule rule;
    rule.line = line.substr(line.find_first_not_of(" \t"));
    while (!rule.line.empty() && (rule.line.back() == ' ' || rule.line.back() == '\t')) {
      rule.line.pop_back();
    }
    std::vector<std::string>& warnings = rules.rules_->warnings;
    for (const std::string& condition : conditions) {
      // Only the first colon divides: Net:2001:db8::/32 gives "Net:" and "2001:db8::/32".
      const size_t colon = condition.find(':');
      const std::string kind = condition.substr(0, colon == std::string::npos ? 0 : colon + 1);
      const std::string value = colon == std::string::npos ? "" : condition.substr(colon + 1);
      const auto twice = [&] { return SkipRulesError(where + kind + " twice on one line"); };
      if (kind.empty() || !(SameNoCase(kind, "From:") || SameNoCase(kind, "To:") ||
                            SameNoCase(kind, "Net:") || SameNoCase(kind, "Auth:"))) {
        throw SkipRulesError(where + "\"" + condition +
                             "\" is no condition (From:, To:, Net: or Auth:)");
      }
      if (value.empty()) throw SkipRulesError(where + "nothing after \"" + kind + "\"");
      if (SameNoCase(kind, "To:")) {
        if (conditions.size() > 1) {
          throw SkipRulesError(where + "a To: rule stands alone on its line");
        }
        rules.rules_->recipients.push_back(
            {rule.line, ParseAddressPattern(where, condition, value, warnings)});
        continue;
      }
      if (SameNoCase(kind, "From:")) {
        if (rule.from) throw twice();
        rule.from = ParseAddressPattern(where, condition, value, warnings);
      } else if (SameNoCase(kind, "Net:")) {
        if (rule.network) throw twice();
        rule.network = ParseNetwork(where, value);
      } else {
        if (rule.auth) throw twice();
        rule.auth = value;
      }
    }
    // Storing this empty rule would skip every message, since a SenderRule without conditions
    // always matches.
    if (!rule.from && !rule.network && !rule.auth) continue;  // a To: rule
    if (rule.from && !rule.network && !rule.auth) {
      warnings.push_back(where + rule.line +
                         ": the envelope sender is not authenticated, any client may claim it; "
                         "add Net: or Auth: to the line");
    }
    rules.rules_->senders.push_back(std::move(rule));
  }
  return rules;
}

SkipRules SkipRules::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw SkipRulesError(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file sets the fail bit of `text`, not the bad bit of `file`, so it loads as no rules.
  if (file.bad()) throw SkipRulesError(path + ": cannot read: " + std::strerror(errno));
  return Parse(path, text.str());
}

bool SkipRules::empty() const noexcept { return size() == 0; }

size_t SkipRules::size() const noexcept {
  return rules_->senders.size() + rules_->recipients.size();
}

const std::vector<std::string>& SkipRules::warnings() const noexcept { return rules_->warnings; }

std::optional<std::string> SkipRules::Match(const SkipEnvelope& envelope) const {
  std::optional<std::array<unsigned char, 16>> client;
  std::array<unsigned char, 16> address{};
  bool v4 = false;
  // An address that does not parse leaves `client` unset, which fails Net: rules only.
  if (!envelope.client.empty() && ParseAddress(envelope.client, address, v4)) client = address;
  for (const SenderRule& rule : rules_->senders) {
    if (rule.Matches(envelope, client)) return rule.line;
  }
  // Without recipients the loop below would find none unmatched, so this case must end here as no
  // match.
  if (envelope.recipients.empty() || rules_->recipients.empty()) return std::nullopt;
  std::string first;
  for (const std::string& recipient : envelope.recipients) {
    const RecipientRule* matched = nullptr;
    for (const RecipientRule& rule : rules_->recipients) {
      if (rule.to.Matches(recipient)) {
        matched = &rule;
        break;
      }
    }
    if (matched == nullptr) return std::nullopt;
    // Recipients may match different rules; the one reported is the first recipient's.
    if (first.empty()) first = matched->line;
  }
  return first;
}

}  // namespace qvmail
