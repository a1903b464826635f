// The replies the milter hands libmilter: printable ASCII, '%' doubled, bounded.
#include "service/milter_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace qvmail {
namespace {

TEST(MilterReplies, NameWhatWasFoundInTextLibmilterTakes) {
  struct Case {
    const char* what;
    std::string verdict, named, refusal;
  };
  const Case cases[] = {
      {"plain", "infected", "Qvmail.Test.EICAR.UNOFFICIAL",
       "message refused: infected (Qvmail.Test.EICAR.UNOFFICIAL)"},
      {"several", "infected", "A.B, C.D", "message refused: infected (A.B, C.D)"},
      // A lone '%' makes libmilter drop the text; a line break makes the call fail.
      {"percent", "suspicious", "50%.zip", "message refused: suspicious (50%%.zip)"},
      {"line break and 8-bit", "infected", "a\r\nb\xc3\xa9", "message refused: infected (a?" "?b?" "?)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalText(c.verdict, c.named), c.refusal) << c.what;
  }
  EXPECT_EQ(QuarantineReason("infected", "X.Y"), "qvmail: infected (X.Y)");
}

TEST(MilterReplies, ALongListIsCutWithinOneReplyLine) {
  std::string named;
  for (int i = 0; i < 100; ++i) named += "Qvmail.Test.Detection" + std::to_string(i) + ", ";
  const std::string text = RefusalText("infected", named);
  EXPECT_LE(text.size(), 400u);
  EXPECT_EQ(text.substr(text.size() - 4), "...)");
  EXPECT_EQ(text.rfind("message refused: infected (Qvmail.Test.Detection0, ", 0), 0u);
  // A '%' at the cut is never left single.
  const std::string percents = RefusalText("infected", std::string(500, '%'));
  EXPECT_LE(percents.size(), 400u);
  const size_t run = percents.find("...") - percents.find('%');
  EXPECT_EQ(run % 2, 0u);
}

}  // namespace
}  // namespace qvmail
