// The milter's options: socket addresses and values refused before anything is opened.
#include <gtest/gtest.h>

#include <string>

#include "service/milter_service.h"

namespace qvmail {
namespace {

TEST(MilterOptions, AcceptsSocketSpecsLibmilterReads) {
  // Only the form is checked, so the paths need not exist. 65535 is the highest port, a host may
  // be a name, and the colons of "::1" come after the '@' and do not disturb the port.
  for (const char* socket : {"unix:/run/qvmail/milter.sock", "local:/tmp/m.sock",
                             "inet:8891@127.0.0.1", "inet6:8891@::1", "inet:65535@localhost"}) {
    MilterOptions options;
    options.socket = socket;
    EXPECT_NO_THROW(CheckMilterOptions(options)) << socket;
  }
}

TEST(MilterOptions, RefusesBadValuesWithOneLineNamingThem) {
  struct Case {
    const char* what;
    MilterOptions options;
    const char* named;
  };
  // Each case starts from fresh defaults and changes only what it needs, so a refusal can be
  // traced to that change.
  const auto with = [](auto change) {
    MilterOptions options;
    change(options);
    return options;
  };
  // 010000 is octal, the first value above the twelve mode bits 07777.
  const Case cases[] = {
      {"no kind", with([](MilterOptions& o) { o.socket = "/run/m.sock"; }), "--socket /run/m.sock"},
      {"no path", with([](MilterOptions& o) { o.socket = "unix:"; }), "no path"},
      // Without a host libmilter would listen on every interface.
      {"no host", with([](MilterOptions& o) { o.socket = "inet:8891"; }), "a host"},
      {"empty host", with([](MilterOptions& o) { o.socket = "inet:8891@"; }), "a host"},
      {"port 0", with([](MilterOptions& o) { o.socket = "inet:0@127.0.0.1"; }), "1-65535"},
      {"port too big", with([](MilterOptions& o) { o.socket = "inet:65536@127.0.0.1"; }), "1-65535"},
      {"port not a number", with([](MilterOptions& o) { o.socket = "inet:x@127.0.0.1"; }), "1-65535"},
      {"mode", with([](MilterOptions& o) { o.socket_mode = 010000; }), "--socket-mode"},
      {"size", with([](MilterOptions& o) { o.max_size = 0; }), "size limit"},
      {"group", with([](MilterOptions& o) { o.socket_group = "no-such-group-here"; }),
       "--socket-group: no group 'no-such-group-here'"},
      {"outbound network", with([](MilterOptions& o) {
         // The first network is good and the second is one past the 128 bits of an IPv6 address,
         // so the message has to count items to say "item:2".
         o.outbound_networks = "192.0.2.0/24, 2001:db8::/129";
         // Set so that the refusal cannot come from the missing verdict field, which the next case
         // covers.
         o.verdict_field = "X-V";
       }), "--outbound-networks: item:2: \"/129\" is no prefix length"},
      // Outbound mail is never tagged: without a verdict field "mark" would mark nothing.
      {"mark without a field", with([](MilterOptions& o) { o.outbound_authenticated = true; }),
       "--on-outbound mark: outbound mail is marked by the verdict field alone"},
  };
  for (const Case& c : cases) {
    try {
      // Only MilterError is handled; another exception type would end the whole test, not just
      // this case.
      CheckMilterOptions(c.options);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const MilterError& error) {
      const std::string text = error.what();
      // The named text may stand anywhere in the message.
      EXPECT_NE(text.find(c.named), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace qvmail
