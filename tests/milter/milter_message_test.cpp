// The milter's message as collected from the protocol and rebuilt, and the edits found between
// it and what the pipeline wrote.
#include <gtest/gtest.h>

#include <cctype>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mail/message_edit.h"
#include "service/milter_edits.h"
#include "service/milter_message.h"

namespace qvmail {
namespace {

using Kind = MilterEdit::Kind;

// Header values as Postfix hands them: no first blank, folds as "\n" and the fold's blank.
const std::vector<MilterField> kPostfixFields = {
    {"Received", "from client.test (localhost [127.0.0.1])\n\tby mx.test.example"},
    {"From", "Sender <sender@sender.test>"},
    {"Subject", "a folded\n subject"},
    {"X-Empty", ""},
    {"X-Spaced", " one more blank"},
    {"X-Raw-Utf8", "caf\xc3\xa9"},
};

// Calls go in the order the collector is fed: each field, the end of the headers, then the body
// chunks. The limit of 1 << 20 (1048576 bytes) is far above what these tests send, so every call
// must be accepted. A refusal is reported by EXPECT and the helper still returns whatever raw()
// holds.
std::string Rebuild(const std::vector<MilterField>& fields, const std::vector<std::string>& body) {
  MilterMessage message(1 << 20);
  for (const MilterField& field : fields) EXPECT_TRUE(message.AddHeader(field.name, field.value));
  EXPECT_TRUE(message.EndHeaders());
  for (const std::string& chunk : body) EXPECT_TRUE(message.AddBody(chunk));
  return message.raw();
}

TEST(MilterMessage, RebuildsFieldsWithCrlfAndTheBodyAsItCame) {
  const std::string raw = Rebuild({{"Subject", "a folded\n subject"}, {"X-Empty", ""}},
                                  {"line one\r\n", "line two\r\n"});
  // An empty value still gets the colon and its blank, as "X-Empty: " shows. The empty line before
  // the body comes from EndHeaders, and the two chunks are joined with nothing between them.
  EXPECT_EQ(raw, "Subject: a folded\r\n subject\r\nX-Empty: \r\n\r\nline one\r\nline two\r\n");
}

TEST(MilterMessage, ReadsBackTheFieldsItWasGiven) {
  const std::string raw = Rebuild(kPostfixFields, {"body\r\n"});
  // Reading drops exactly one blank after the colon. " one more blank" is written with two blanks
  // and comes back with one; trimming them all would lose part of the value.
  EXPECT_EQ(ReadMilterFields(raw), kPostfixFields);
  EXPECT_EQ(MilterBody(raw), "body\r\n");
}

// The server writes each "\n" of a value as CRLF and every CR as it is: a lone CR, even one
// right before the field's own line ending, never ends a line, so the header block goes on.
TEST(MilterMessage, OnlyLfBreaksALineACrIsData) {
  // The value "a\r" is written "a\r\r\n": the first CR is data, the second belongs to the line
  // ending. Reading takes off only the CR next to the LF. If the data CR ended the line, the rest
  // would look like the empty line, and Y and Z would fall into the body.
  const std::string raw = Rebuild({{"X", "a\r"}, {"Y", "a\r\n b\n c\r d"}, {"Z", "z"}}, {"body\r\n"});
  EXPECT_EQ(raw, "X: a\r\r\nY: a\r\r\n b\r\n c\r d\r\nZ: z\r\n\r\nbody\r\n");
  EXPECT_EQ(ReadMilterFields(raw),
            (std::vector<MilterField>{{"X", "a\r"}, {"Y", "a\r\n b\n c\r d"}, {"Z", "z"}}));
  EXPECT_EQ(MilterBody(raw), "body\r\n");
}

TEST(MilterMessage, KeepsNothingOncePastTheLimit) {
  // "X: 1\r\n" (6 bytes) + "\r\n" (2) fills a limit of 8 exactly.
  MilterMessage exact(8);
  EXPECT_TRUE(exact.AddHeader("X", "1"));
  EXPECT_TRUE(exact.EndHeaders());
  EXPECT_FALSE(exact.oversized());

  MilterMessage over(8);
  EXPECT_TRUE(over.AddHeader("X", "1"));
  EXPECT_TRUE(over.EndHeaders());
  EXPECT_FALSE(over.AddBody("b"));
  EXPECT_TRUE(over.oversized());
  EXPECT_TRUE(over.raw().empty());
  EXPECT_FALSE(over.AddBody("more"));
  // Refused bytes still count: 8 held, then 1 for "b" and 4 for "more" make 13, although raw() has
  // been empty since the first refusal.
  EXPECT_EQ(over.size(), 13u);
}

TEST(MilterEdits, ReadsLfAndCrlfMessagesAlikeAndSkipsOddLines) {
  // The mbox line and "No colon here" have no colon and yield no field, yet do not end the header
  // block. "To:x" has no blank after its colon, so its value starts right there.
  const std::string crlf = "From mbox-line\r\nSubject: a\r\n b\r\nNo colon here\r\nTo:x\r\n\r\nbody";
  std::string lf = crlf;
  // Erases the CR alone and searches again from the start; each turn removes one CRLF, so the loop
  // ends with bare LFs.
  for (size_t pos; (pos = lf.find("\r\n")) != std::string::npos;) lf.erase(pos, 1);
  const std::vector<MilterField> expected = {{"Subject", "a\n b"}, {"To", "x"}};
  EXPECT_EQ(ReadMilterFields(crlf), expected);
  EXPECT_EQ(ReadMilterFields(lf), expected);
  EXPECT_EQ(MilterBody(lf), "body");
  // Without an empty line the whole text is header block, so the body is empty.
  EXPECT_EQ(MilterBody("Subject: no body"), "");
}

// The headers are compared as an ordered list. The number in an edit depends on its kind: for
// kChange and kDelete it counts fields of that name from 1, so the second Subject is 2 whatever
// stands between; for kAdd it is 0; for kInsert it is a place among all fields, where 1 puts
// Subject after From.
struct DiffCase {
  const char* what;
  std::string before;
  std::string after;
  std::vector<MilterEdit> headers;
  bool body_changed;
};

// GoogleTest finds this overload through the namespace of DiffCase, so it has to stay beside the
// struct. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.what; }

class MilterDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(MilterDiff, FindsTheEditsThatTurnOneIntoTheOther) {
  const DiffCase& c = GetParam();
  const MilterEdits edits = DiffForMilter(c.before, c.after);
  EXPECT_EQ(edits.headers, c.headers) << c.what;
  EXPECT_EQ(edits.body.has_value(), c.body_changed) << c.what;
  // An absent body means the old one stays, so it is dereferenced only where a change is expected.
  // What it holds is the complete new body, not a difference.
  if (c.body_changed) {
    EXPECT_EQ(*edits.body, MilterBody(c.after)) << c.what;
  }
}

// Order matters in the deletion case: with X-A 1, 2 and 3, removing number 2 first would turn
// number 3 into number 2, and the next edit would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MilterDiff,
    ::testing::Values(
        DiffCase{"unchanged", "Subject: s\r\nTo: t\r\n\r\nb\r\n", "Subject: s\r\nTo: t\r\n\r\nb\r\n",
                 {}, false},
        DiffCase{"subject rewritten, folded: the fold goes as \\n and a blank",
                 "To: t\r\nSubject: old\r\n\r\nb\r\n",
                 "To: t\r\nSubject: =?UTF-8?B?w6k=?=\r\n =?UTF-8?B?w6k=?=\r\n\r\nb\r\n",
                 {{Kind::kChange, "Subject", 1, "=?UTF-8?B?w6k=?=\n =?UTF-8?B?w6k=?="}},
                 false},
        DiffCase{"the last of two subjects rewritten", "Subject: one\r\nSubject: two\r\n\r\n",
                 "Subject: one\r\nSubject: <Infected>:two\r\n\r\n",
                 {{Kind::kChange, "Subject", 2, "<Infected>:two"}}, false},
        DiffCase{"names compared without regard to case", "SUBJECT: old\r\n\r\n",
                 "Subject: new\r\n\r\n", {{Kind::kChange, "SUBJECT", 1, "new"}}, false},
        DiffCase{"no subject: one added, then the verdict field, in the output's order",
                 "To: t\r\n\r\nb\r\n",
                 "To: t\r\nSubject: <Infected>:\r\nX-Verdict: infected; Eicar\r\n\r\nb\r\n",
                 {{Kind::kAdd, "Subject", 0, "<Infected>:"},
                  {Kind::kAdd, "X-Verdict", 0, "infected; Eicar"}},
                 false},
        DiffCase{"a subject added above kept fields is inserted at its place, one below appended",
                 "From: a\r\nX: a\rb\r\nTo: t\r\n\r\nb\r\n",
                 "From: a\r\nSubject: <Infected>:\r\nX: a\rb\r\nTo: t\r\nX-Verdict: infected\r\n\r\nb\r\n",
                 {{Kind::kInsert, "Subject", 1, "<Infected>:"},
                  {Kind::kAdd, "X-Verdict", 0, "infected"}},
                 false},
        DiffCase{"deleted fields go first, the last of a name first",
                 "X-A: 1\r\nX-A: 2\r\nX-A: 3\r\nSubject: s\r\n\r\n", "X-A: 1\r\nSubject: t\r\n\r\n",
                 {{Kind::kDelete, "X-A", 3, ""},
                  {Kind::kDelete, "X-A", 2, ""},
                  {Kind::kChange, "Subject", 1, "t"}},
                 false},
        DiffCase{"a stripped part: the body replaced",
                 "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nEICAR\r\n--b--\r\n",
                 "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nremoved\r\n--b--\r\n",
                 {}, true}),
    [](const ::testing::TestParamInfo<DiffCase>& param) {
      // GoogleTest allows only letters, digits and underscores in these names, which rules out the
      // `what` texts with their blanks and colons.
      return "Case" + std::to_string(param.index);
    });

// The milter's edits for the verdict field of a message it no longer holds (one over the size
// limit) are those it would find for the message SetHeaderField writes.
TEST(MilterEdits, TheVerdictFieldByCountIsTheEditOfTheBytes) {
  // The three messages hold the field no times, once, and three times in differing case.
  for (const std::string raw : {"From: a\r\n\r\nb\r\n", "x-v: clean\r\nFrom: a\r\n\r\nb\r\n",
                                "From: a\r\nx-v: clean\r\nX-V: 1\r\nX-v: 2\r\n\r\nb\r\n"}) {
    const std::vector<MilterField> fields = ReadMilterFields(raw);
    int count = 0;
    // With no such field the added one takes the spelling given to SetHeaderField; otherwise the
    // first spelling found counts, "x-v" in the last two messages.
    std::string first = "X-V";
    for (const MilterField& field : fields) {
      if (field.name == "x-v" || field.name == "X-V" || field.name == "X-v") {
        if (count++ == 0) first = field.name;
      }
    }
    // The server matches names without regard to case.
    const auto lower = [](std::vector<MilterEdit> edits) {
      for (MilterEdit& edit : edits) {
        for (char& c : edit.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return edits;
    };
    // Deletions come first, so the last edit is the one that sets the field, and its name must
    // match to the letter.
    EXPECT_EQ(SetFieldEdits(first, count, "not scanned (size)").headers.back(),
              DiffForMilter(raw, SetHeaderField(raw, "X-V", u"not scanned (size)")).headers.back())
        << raw;
    // SetFieldEdits gets one spelling and a count, so it cannot name the later fields as the
    // message spells them. Only names are lowered here; kinds, numbers, values and order must
    // still agree.
    EXPECT_EQ(lower(SetFieldEdits(first, count, "not scanned (size)").headers),
              lower(DiffForMilter(raw, SetHeaderField(raw, "X-V", u"not scanned (size)")).headers))
        << raw;
  }
}

}  // namespace
}  // namespace qvmail
