/*
 * Turns the text of a skip file into three lists and tests messages against them. Load reads the
 * file whole and hands it to Parse, which throws at the first bad line, so a caller never gets the
 * rules of half a file. Patterns are compiled, and networks reduced to 16 bytes and a bit count,
 * at parse time. Match then only reads them, trying senders, then the client's networks, then
 * recipients, and returns the stored line of the rule that decided.
 */
#include "service/skip_rules.h"

#include <arpa/inet.h>
#include <regex.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace qvmail {
namespace {

constexpr size_t kMaxLine = 2047;

// A compiled pattern and the line it came from.
struct Pattern {
  regex_t compiled{};
  bool ready = false;  // compiled holds a compiled expression, to be freed
  std::string line;
  Pattern() = default;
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
  std::string line;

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

// Turns <> into the empty text. The size test also keeps front() and back() off an empty string.
std::string Bare(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

struct SkipRules::Rules {
  // Held by pointer because a Pattern can be neither copied nor moved, while a growing vector must
  // relocate its elements.
  std::vector<std::unique_ptr<Pattern>> senders, recipients;
  std::vector<Network> networks;
};

SkipRules::SkipRules() : rules_(std::make_unique<Rules>()) {}
SkipRules::~SkipRules() = default;
// A move leaves the source with a null rules_, which size() and Match dereference, so a moved-from
// object may only be assigned to or destroyed.
SkipRules::SkipRules(SkipRules&&) noexcept = default;
SkipRules& SkipRules::operator=(SkipRules&&) noexcept = default;

SkipRules SkipRules::Parse(const std::string& path, const std::string& text) {
  SkipRules rules;
  size_t start = 0;
  // The number goes up in the loop header, so lines skipped with continue still count and errors
  // name the true line.
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // Tested before the length, so a comment may be longer than kMaxLine.
    if (line.empty() || line[0] == '#' || line[0] == ':' || line[0] == '!') continue;
    if (line.size() > kMaxLine) throw SkipRulesError(where + "longer than 2047 bytes");

    if (StartsWithNoCase(line, "Net:")) {
      Network network;
      network.line = line;
      std::string address = line.substr(4);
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
        // The order of the tests matters: stoul sees only one to three digits, so it can neither
        // throw nor overflow.
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(bits) > most) {
          throw SkipRulesError(where + "\"/" + bits + "\" is no prefix length 0-" +
                               std::to_string(most));
        }
        network.bits = static_cast<unsigned>(std::stoul(bits));
      }
      // The IPv4 part starts after 12 bytes, so /24 becomes 120 and /0 becomes 96, which still
      // leaves out ordinary IPv6 clients.
      if (v4) network.bits += 96;
      rules.rules_->networks.push_back(std::move(network));
      continue;
    }
    auto* list = &rules.rules_->recipients;
    std::string expression = line;
    if (StartsWithNoCase(line, "From:")) {
      list = &rules.rules_->senders;
      expression = line.substr(5);
    } else if (StartsWithNoCase(line, "To:")) {
      expression = line.substr(3);
    }
    if (expression.empty()) throw SkipRulesError(where + "no pattern after \"" + line + "\"");
    auto pattern = std::make_unique<Pattern>();
    pattern->line = line;
    const int code = regcomp(&pattern->compiled, expression.c_str(), REG_ICASE | REG_NOSUB);
    if (code != 0) {
      char reason[256];
      regerror(code, &pattern->compiled, reason, sizeof reason);
      throw SkipRulesError(where + "bad regular expression \"" + expression + "\": " + reason);
    }
    // Set only after regcomp succeeds: on failure the exception destroys the Pattern, whose
    // destructor must then not free `compiled`.
    pattern->ready = true;
    list->push_back(std::move(pattern));
  }
  return rules;
}

SkipRules SkipRules::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw SkipRulesError(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw SkipRulesError(path + ": cannot read: " + std::strerror(errno));
  return Parse(path, text.str());
}

bool SkipRules::empty() const noexcept { return size() == 0; }

size_t SkipRules::size() const noexcept {
  return rules_->senders.size() + rules_->recipients.size() + rules_->networks.size();
}

std::optional<std::string> SkipRules::Match(const std::string& client, const std::string& sender,
                                            const std::vector<std::string>& recipients) const {
  const std::string from = Bare(sender);
  for (const auto& pattern : rules_->senders) {
    if (pattern->Matches(from)) return pattern->line;
  }
  std::array<unsigned char, 16> address{};
  bool v4 = false;
  if (!client.empty() && ParseAddress(client, address, v4)) {
    for (const Network& network : rules_->networks) {
      if (network.Contains(address)) return network.line;
    }
  }
  // Without the first test, a message with no recipients would fall through the loop and return an
  // engaged optional holding an empty line, which reads as a match.
  if (recipients.empty() || rules_->recipients.empty()) return std::nullopt;
  std::string first;
  for (const std::string& recipient : recipients) {
    const std::string to = Bare(recipient);
    const Pattern* matched = nullptr;
    for (const auto& pattern : rules_->recipients) {
      if (pattern->Matches(to)) {
        matched = pattern.get();
        break;
      }
    }
    if (matched == nullptr) return std::nullopt;
    // Stored lines are never empty, so this keeps the rule that matched the first recipient.
    if (first.empty()) first = matched->line;
  }
  return first;
}

}  // namespace qvmail
