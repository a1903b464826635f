// Skip rules: senders, recipients and client networks whose mail the milter passes on without
// scanning, read once at start from a file of one pattern a line, as clamav-milter's whitelist:
//
//   # a comment (also lines starting with ':' or '!')
//   From:^newsletter@example\.com$     the envelope sender matches (POSIX basic regex, any case)
//   To:^postmaster@                    the recipient matches; a line with no prefix is To:
//   Net:192.0.2.0/24                   the client's address is in the network (IPv4 or IPv6;
//   Net:2001:db8::1                    without /BITS the one address)
//
// A message skips the scan when its sender matches a From: rule, or its client is in a Net:
// network, or it has recipients and every one matches a To: rule (one unlisted recipient and
// the message is scanned for all). Addresses are matched without their angle brackets; the
// null sender is the empty text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvmail {

// A skip file that cannot be read or has a bad line; what() is one line, "FILE:LINE: what is
// wrong" (or "FILE: reason").
class SkipRulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SkipRules final {
 public:
  SkipRules();  // no rules: nothing is skipped
  ~SkipRules();
  SkipRules(SkipRules&&) noexcept;
  SkipRules& operator=(SkipRules&&) noexcept;

  // The rules of `text`, the contents of the file `path` (named in errors). Throws
  // SkipRulesError for a regular expression that does not compile, a Net: line that is no
  // address or network, or a line over 2047 bytes.
  static SkipRules Parse(const std::string& path, const std::string& text);
  // Reads and parses the file at `path`. Throws SkipRulesError.
  static SkipRules Load(const std::string& path);

  bool empty() const noexcept;
  size_t size() const noexcept;

  // The rule (its line as written, "From:^news@") that lets the message skip the scan, or
  // nothing. `client` is the client's address as text ("192.0.2.7", "2001:db8::1"; empty when
  // unknown), `sender` and `recipients` as the server gave them (angle brackets allowed).
  // Thread-safe.
  std::optional<std::string> Match(const std::string& client, const std::string& sender,
                                   const std::vector<std::string>& recipients) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
};

}  // namespace qvmail
