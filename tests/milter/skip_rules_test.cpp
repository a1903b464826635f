// The milter's skip rules: which messages they let pass unscanned, the warnings for rules any
// client can satisfy, and the lines they refuse.
#include "service/skip_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvmail {
namespace {

// Eleven lines but eight rules: the '#' line, the line starting with ':' and the empty one do not
// count. The last line ends in CRLF, and its CR must not become part of the address.
const char* const kRules =
    "# senders, recipients, networks\n"
    "From:lists@example.org Net:192.0.2.0/24\n"
    "from:<news@example.com>   Auth:*\n"
    "From:@partner.test Net:2001:db8::/32\n"
    "Auth:relay\n"
    "From:regex:^bulk-[0-9]*@mailer\\.test$ Net:198.51.100.0/24\n"
    "To:postmaster@\n"
    "abuse@local.test\n"        // no prefix: a recipient
    ": a comment too\n"
    "\n"
    "Net:203.0.113.7\r\n";

TEST(SkipRules, AMessageSkipsOnlyWhenEveryConditionOfARuleHoldsOnTheWholeAddress) {
  const SkipRules rules = SkipRules::Parse("skip", kRules);
  EXPECT_EQ(rules.size(), 8u);
  // Every From: rule here is tied to a network or an authenticated name, so none is warned of.
  EXPECT_TRUE(rules.warnings().empty());
  // An envelope lists the client address, the sender, the recipients and the authenticated name,
  // with "" for one that is absent. The expected answer is the rule's text as written, down to the
  // three blanks before "Auth:*".
  struct Case {
    const char* what;
    SkipEnvelope envelope;
    std::optional<std::string> rule;
  };
  // No To: rule lists this recipient, so the cases using it turn on the sender, network and
  // authentication alone.
  const std::vector<std::string> user = {"<user@test.example>"};
  const Case cases[] = {
      {"sender and network", {"192.0.2.9", "<lists@example.org>", user, ""},
       "From:lists@example.org Net:192.0.2.0/24"},
      {"the domain in any case", {"192.0.2.9", "<lists@EXAMPLE.Org>", user, ""},
       "From:lists@example.org Net:192.0.2.0/24"},
      {"the local part as written", {"192.0.2.9", "<Lists@example.org>", user, ""}, std::nullopt},
      {"the listed sender from another network", {"198.18.0.1", "<lists@example.org>", user, ""},
       std::nullopt},
      {"a sender holding the listed one", {"192.0.2.9", "<evil-lists@example.org>", user, ""},
       std::nullopt},
      {"a sender starting with it", {"192.0.2.9", "<lists@example.org.attacker>", user, ""},
       std::nullopt},
      {"sender and authentication", {"", "news@example.com", user, "alice"},
       "from:<news@example.com>   Auth:*"},
      {"that sender unauthenticated", {"", "news@example.com", user, ""}, std::nullopt},
      {"any address of a domain", {"2001:db8:5::1", "<x@partner.test>", user, ""},
       "From:@partner.test Net:2001:db8::/32"},
      {"not its subdomains", {"2001:db8:5::1", "<x@eu.partner.test>", user, ""}, std::nullopt},
      {"one authenticated name", {"", "<>", user, "relay"}, "Auth:relay"},
      {"another one", {"", "<>", user, "relayer"}, std::nullopt},
      {"an anchored expression", {"198.51.100.3", "<bulk-42@mailer.test>", user, ""},
       "From:regex:^bulk-[0-9]*@mailer\\.test$ Net:198.51.100.0/24"},
      {"outside its anchors", {"198.51.100.3", "<bulk-42@mailer.test.evil>", user, ""},
       std::nullopt},
      {"one listed address", {"203.0.113.7", "<a@b.test>", user, ""}, "Net:203.0.113.7"},
      {"its neighbour", {"203.0.113.8", "<a@b.test>", user, ""}, std::nullopt},
      {"every recipient listed", {"", "<a@b.test>", {"<postmaster@x.test>", "<abuse@LOCAL.test>"}, ""},
       "To:postmaster@"},
      {"a recipient holding a listed one", {"", "<a@b.test>", {"<notabuse@local.test>"}, ""},
       std::nullopt},
      // One unlisted recipient, and the message is scanned for all of them.
      {"one recipient not listed", {"", "<a@b.test>", {"<postmaster@x.test>", "<user@test.example>"}, ""},
       std::nullopt},
      {"no recipients known", {"", "<a@b.test>", {}, ""}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.Match(c.envelope), c.rule) << c.what;
  // A default-constructed set has no rules, so even an envelope with every part filled in is
  // scanned.
  EXPECT_EQ(SkipRules().Match({"192.0.2.1", "<lists@example.org>", user, "alice"}), std::nullopt);
  EXPECT_TRUE(SkipRules().empty());
}

TEST(SkipRules, ARuleAnyClientCanSatisfyIsWarnedOfAndStillApplies) {
  // Four rules give three warnings: "From:<>" is bound to a network and draws none. "Auth:*" does
  // not spare the second rule, because its expression has no anchors.
  const SkipRules rules = SkipRules::Parse(
      "skip", "From:lists@example.org\nFrom:regex:news@example\\.com Auth:*\nTo:regex:^abuse\n"
              "From:<> Net:127.0.0.1\n");
  // ASSERT, since the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(rules.warnings().size(), 3u);
  // rfind(text, 0) == 0 tests for a prefix, so the wording after it is left open.
  EXPECT_EQ(rules.warnings()[0].rfind("skip:1: From:lists@example.org: the envelope sender is "
                                      "not authenticated",
                                      0),
            0u);
  EXPECT_EQ(rules.warnings()[1].rfind("skip:2: From:regex:news@example\\.com matches any "
                                      "address holding a match",
                                      0),
            0u);
  EXPECT_EQ(rules.warnings()[2].rfind("skip:3: To:regex:^abuse matches", 0), 0u);
  EXPECT_EQ(rules.Match({"", "<lists@example.org>", {"<u@x.test>"}, ""}), "From:lists@example.org");
  EXPECT_EQ(rules.Match({"", "<x-news@example.com.y>", {"<u@x.test>"}, "bob"}),
            "From:regex:news@example\\.com Auth:*");
  EXPECT_EQ(rules.Match({"127.0.0.1", "<>", {"<u@x.test>"}, ""}), "From:<> Net:127.0.0.1");
  // "From:<>" means the empty sender alone, not any sender, so the right network is not enough.
  EXPECT_EQ(rules.Match({"127.0.0.1", "<a@b.test>", {"<u@x.test>"}, ""}), std::nullopt);
}

TEST(SkipRules, ABadLineIsOneLineNamingFileAndLine) {
  struct Case {
    std::string text;
    const char* named;
  };
  // The first text has a good line before the bad one, which shows that the number is that of the
  // failing line. A '/' with nothing after it is refused, not read as some default length, and the
  // 3000 letters pass the limit of 2047.
  const Case cases[] = {
      {"From:a@b.test Net:10.0.0.0/8\nTo:regex:a\\(b\n", "skip:2: bad regular expression \"a\\(b\""},
      {"From:^lists@example\\.org$\n", "skip:1: \"^lists@example\\.org$\" is written as a regular expression"},
      {"From:lists\n", "skip:1: \"lists\" is no address"},
      {"From:@\n", "skip:1: \"@\" is no address"},
      {"Net:192.0.2.300/24\n", "skip:1: \"192.0.2.300\" is no IPv4 or IPv6 address"},
      {"Net:192.0.2.0/33\n", "skip:1: \"/33\" is no prefix length 0-32"},
      {"Net:2001:db8::/129\n", "skip:1: \"/129\" is no prefix length 0-128"},
      {"Net:10.0.0.0/\n", "skip:1: \"/\" is no prefix length"},
      {"From:\n", "skip:1: nothing after \"From:\""},
      {"From:a@b.test Net:10.0.0.1 Net:10.0.0.2\n", "skip:1: Net: twice on one line"},
      {"To:a@b.test Net:10.0.0.1\n", "skip:1: a To: rule stands alone"},
      {"From:a@b.test Via:x\n", "skip:1: \"Via:x\" is no condition"},
      {"To:" + std::string(3000, 'a') + "\n", "skip:1: longer than 2047"},
  };
  for (const Case& c : cases) {
    try {
      SkipRules::Parse("skip", c.text);
      ADD_FAILURE() << c.named << ": accepted";
    } catch (const SkipRulesError& error) {
      const std::string what = error.what();
      // The message must begin with the file name and line number; what follows the named part is
      // not compared.
      EXPECT_EQ(what.rfind(c.named, 0), 0u) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos);
    }
  }
  // A rules file that cannot be read is an error, not an empty set of rules.
  EXPECT_THROW(SkipRules::Load("/nonexistent/skip"), SkipRulesError);
}

}  // namespace
}  // namespace qvmail
