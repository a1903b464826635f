// Skip rules: mail the milter passes on without scanning, read at start from a file of one rule
// a line. A rule is one or more conditions separated by blanks, all of which must hold:
//
//   # a comment (also lines starting with ':' or '!')
//   From:lists@example.org Net:192.0.2.0/24   that sender, from a client in that network
//   From:lists@example.org Auth:*             that sender, from a client that authenticated
//   Auth:relay-user                           a client authenticated as relay-user
//   Net:2001:db8::/32                         a client in the network (IPv4 or IPv6; without
//                                             /BITS the one address)
//   To:postmaster@                            a recipient (alone on its line; a line of one
//                                             address and no prefix is one too)
//
// An address (From:, To:) is matched whole: `local@domain` that address, `local@` that local
// part at any domain, `@domain` any address at that domain (not its subdomains), `<>` the null
// sender; angle brackets are optional; the domain is compared in any case, the local part as
// written. `regex:EXPR` says otherwise, explicitly: the POSIX basic expression EXPR matched in
// any case anywhere in the address, as the address was matched before whole-address rules
// (anchor it, `regex:^news@example\.org$`, to match whole addresses). Auth:NAME holds when the
// client authenticated as NAME (the server's `{auth_authen}` macro), Auth:* when it
// authenticated at all. Each kind appears at most once on a line.
//
// A message skips the scan when the conditions of one From/Net/Auth rule all hold, or it has
// recipients and every one matches a To: rule (one unlisted recipient and the message is
// scanned for all). The envelope sender is whatever the client said: a rule on the sender alone,
// or a regular expression that is not anchored at both ends, draws a warning at load.
#pragma once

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

// What the rules are matched against: the message's envelope as the server gave it.
struct SkipEnvelope {
  std::string client;                   // the client's address ("192.0.2.7"); empty: unknown
  std::string sender;                   // the envelope sender, angle brackets allowed
  std::vector<std::string> recipients;  // the envelope recipients, likewise
  std::string authenticated;            // the name the client authenticated as; empty: none
};

class SkipRules final {
 public:
  SkipRules();  // no rules: nothing is skipped
  ~SkipRules();
  SkipRules(SkipRules&&) noexcept;
  SkipRules& operator=(SkipRules&&) noexcept;

  // The rules of `text`, the contents of the file `path` (named in errors and warnings). Throws
  // SkipRulesError for a condition of no known kind, a kind twice on a line, To: beside another
  // condition, an address that is none (no `@`, or regular-expression characters without
  // `regex:`), a regular expression that does not compile, a Net: that is no address or
  // network, or a line over 2047 bytes.
  static SkipRules Parse(const std::string& path, const std::string& text);
  // Reads and parses the file at `path`. Throws SkipRulesError.
  static SkipRules Load(const std::string& path);

  bool empty() const noexcept;
  size_t size() const noexcept;  // the rules (lines), not the conditions

  // One line each, "FILE:LINE: why this rule is weak", for the rules that hold on what any
  // client can claim: a sender alone, or a regular expression not anchored at both ends.
  const std::vector<std::string>& warnings() const noexcept;

  // The rule (its line as written) that lets the message skip the scan, or nothing.
  // Thread-safe.
  std::optional<std::string> Match(const SkipEnvelope& envelope) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
};

}  // namespace qvmail
