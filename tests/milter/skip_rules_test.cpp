// The milter's skip rules: which messages they let pass unscanned, and the lines they refuse.
#include "service/skip_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvmail {
namespace {

// Ten lines that make seven rules, the two comments and the empty line giving none. The prefix is
// read in either case, and one line ends in CRLF, whose CR must not become part of the rule.
const char* const kRules =
    "# senders, recipients, networks\n"
    "From:^newsletter@example\\.com$\n"
    "from:@trusted\\.test$\n"
    "To:^postmaster@\n"
    "abuse@local\\.test\n"        // no prefix: a recipient
    ": a comment too\n"
    "\n"
    "Net:192.0.2.0/24\r\n"
    "Net:2001:db8::/32\n"
    "Net:198.51.100.7\n";

TEST(SkipRules, NameTheRuleAMessageMatches) {
  const SkipRules rules = SkipRules::Parse("skip", kRules);
  EXPECT_EQ(rules.size(), 7u);
  struct Case {
    const char* what;
    std::string client, sender;
    std::vector<std::string> recipients;
    // The rule as written in the file, its prefix's case included, or nullopt when the message has
    // to be scanned.
    std::optional<std::string> rule;
  };
  // No rule covers this recipient, so in the cases that use it a match can come only from the
  // client or the sender.
  const std::vector<std::string> user = {"<user@test.example>"};
  const Case cases[] = {
      {"listed sender, brackets and case aside", "203.0.113.1", "<NewsLetter@Example.com>", user,
       "From:^newsletter@example\\.com$"},
      {"sender pattern anywhere in the address", "", "a@trusted.test", user,
       "from:@trusted\\.test$"},
      {"a sender only like a listed one", "", "<newsletter@example.com.evil>", user, std::nullopt},
      {"client in an IPv4 network", "192.0.2.200", "<a@b.test>", user, "Net:192.0.2.0/24"},
      {"client just outside it", "192.0.3.1", "<a@b.test>", user, std::nullopt},
      {"client in an IPv6 network", "2001:db8:1::5", "<a@b.test>", user, "Net:2001:db8::/32"},
      {"one listed address", "198.51.100.7", "<a@b.test>", user, "Net:198.51.100.7"},
      {"its neighbour", "198.51.100.8", "<a@b.test>", user, std::nullopt},
      {"every recipient listed", "", "<a@b.test>",
       {"<postmaster@x.test>", "<abuse@local.test>"}, "To:^postmaster@"},
      // One unlisted recipient, and the message is scanned for all of them.
      {"one recipient not listed", "", "<a@b.test>",
       {"<postmaster@x.test>", "<user@test.example>"}, std::nullopt},
      {"no recipients known", "", "<a@b.test>", {}, std::nullopt},
      {"nothing listed", "203.0.113.1", "<>", user, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.Match(c.client, c.sender, c.recipients), c.rule) << c.what;
  }
  // A default-constructed set matches nothing, even for a client and a sender that kRules would
  // both let pass.
  EXPECT_EQ(SkipRules().Match("192.0.2.1", "<newsletter@example.com>", user), std::nullopt);
  EXPECT_TRUE(SkipRules().empty());
}

TEST(SkipRules, ABadLineIsOneLineNamingFileAndLine) {
  struct Case {
    std::string text;
    const char* named;
  };
  const Case cases[] = {
      {"From:^ok$\nTo:a\\(b\n", "skip:2: bad regular expression \"a\\(b\""},
      {"Net:192.0.2.300/24\n", "skip:1: \"192.0.2.300\" is no IPv4 or IPv6 address"},
      {"Net:192.0.2.0/33\n", "skip:1: \"/33\" is no prefix length 0-32"},
      {"Net:2001:db8::/129\n", "skip:1: \"/129\" is no prefix length 0-128"},
      {"Net:10.0.0.0/\n", "skip:1: \"/\" is no prefix length"},
      {"From:\n", "skip:1: no pattern after \"From:\""},
      {"To:" + std::string(3000, 'a') + "\n", "skip:1: longer than 2047"},
  };
  for (const Case& c : cases) {
    try {
      SkipRules::Parse("skip", c.text);
      ADD_FAILURE() << c.named << ": accepted";
    } catch (const SkipRulesError& error) {
      const std::string what = error.what();
      // rfind with position 0 can match only at the start, so the message must begin with this
      // text, while more may follow it.
      EXPECT_EQ(what.rfind(c.named, 0), 0u) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos);
    }
  }
  // A file that cannot be read raises the same type as a bad line, so a caller needs only one
  // handler.
  EXPECT_THROW(SkipRules::Load("/nonexistent/skip"), SkipRulesError);
}

}  // namespace
}  // namespace qvmail
