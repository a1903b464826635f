#include "mail/mail_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvmail::AnalyseMessage;
using qvmail::MailPart;
using qvmail::ParsedMessage;

// A part is described twice, decoded and as it stands in the message. For the base64 attachment of
// the first case, content is the 11 bytes "hello world", while raw_body is the 18 bytes of the two
// encoded lines with the CRLF between them. An empty file_name means that the part names no file.
struct ExpectedPart {
  std::string content_type;
  std::string file_name;
  std::string content;
  std::string header_start;  // what the part's located header block starts with
  std::string raw_body;      // the raw bytes of its located body
};

struct PartsCase {
  // Used as the test's name suffix, where GoogleTest accepts only letters, digits and underscores
  // and wants no duplicates.
  const char* name;
  std::string raw;
  std::vector<ExpectedPart> parts;
};

// The nested and encoded structures a scan has to see through, each part located exactly.
const std::vector<PartsCase> kPartsCases = {
    {"NestedMultipartCrlf",
     "From: a@example.com\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
     "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
     "preamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
     "--inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain text\r\n"
     "--inner\r\nContent-Type: TEXT/HTML\r\n\r\n<p>html</p>\r\n--inner--\r\n"
     "--outer\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
     "Content-Transfer-Encoding: base64\r\n"
     "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n"
     "aGVsbG8g\r\nd29ybGQ=\r\n--outer\r\n\r\nno header fields\r\n--outer--\r\nepilogue\r\n",
     {{"text/plain", "", "plain text", "Content-Type: text/plain", "plain text"},
      {"text/html", "", "<p>html</p>", "Content-Type: TEXT/HTML", "<p>html</p>"},
      {"application/octet-stream", "data.bin", "hello world", "Content-Type: application/octet-stream",
       "aGVsbG8g\r\nd29ybGQ="},
      {"text/plain", "", "no header fields", "\r\n", "no header fields"}}},
    {"AttachedMessage",
     "Subject: forward\nContent-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\n\nsee attached\n"
     "--b\nContent-Type: message/rfc822\n\n"
     "From: inner@example.com\nSubject: inner\nContent-Type: multipart/mixed; boundary=c\n\n"
     "--c\nContent-Type: text/plain\n\ninner text\n"
     "--c\nContent-Type: application/zip\nContent-Disposition: attachment; filename=inner.zip\n\nPK\n--c--\n"
     "--b\nContent-Type: message/rfc822\n\nFrom: plain@example.com\nSubject: plain\n\nplain body\n--b--\n",
     {{"text/plain", "", "see attached", "Content-Type: text/plain", "see attached"},
      {"text/plain", "", "inner text", "Content-Type: text/plain", "inner text"},
      {"application/zip", "inner.zip", "PK", "Content-Type: application/zip", "PK"},
      {"text/plain", "", "plain body", "From: plain@example.com", "plain body"}}},
    {"QuotedPrintableSoftBreakSplitsAWord",
     "Subject: qp\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Transfer-Encoding: quoted-printable\r\n\r\nX5O!P%@AP[4\\PZX54(P^)7CC)7}$EI=\r\nCAR-STA=\r\nNDARD w=C3=B6rd\r\n",
     {{"text/plain", "", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD w\xC3\xB6rd\r\n", "Subject: qp",
       "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EI=\r\nCAR-STA=\r\nNDARD w=C3=B6rd\r\n"}}},
    {"EncodedFileNames",
     "Content-Type: multipart/mixed; boundary=z\n\n"
     "--z\nContent-Type: application/pdf; name=\"=?UTF-8?B?UmVjaG51bmcgw6Qu?= =?UTF-8?Q?pdf?=\"\n\n%PDF\n"
     "--z\nContent-Type: application/pdf\n"
     "Content-Disposition: attachment; filename*0*=UTF-8''%C3%BCber; filename*1=\".pdf\"\n\n%PDF\n"
     "--z\nContent-Type: application/pdf\nContent-Disposition: attachment;\n filename*=iso-8859-1'de'caf%E9.pdf\n\n%PDF\n"
     "--z--\n",
     {{"application/pdf", "Rechnung \xC3\xA4.pdf", "%PDF", "Content-Type: application/pdf", "%PDF"},
      {"application/pdf", "\xC3\xBC" "ber.pdf", "%PDF", "Content-Type: application/pdf", "%PDF"},
      {"application/pdf", "caf\xC3\xA9.pdf", "%PDF", "Content-Type: application/pdf", "%PDF"}}},
    {"NoMimeStructureIsOnePart",
     "From someone@example.com Mon Jan  1 00:00:00 2024\nReceived: by example.com\n"
     "Subject: plain\n\nJust a body.\n",
     {{"text/plain", "", "Just a body.\n", "Received: by example.com", "Just a body.\n"}}},
    // A boundary line ending in CRLF after a body line ending in LF, and the reverse: the
    // body keeps every byte before the one line ending that belongs to the boundary.
    {"MixedLineEndingsAroundBoundaries",
     "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\r\n\r\n"
     "text\r\n\n--m\r\nContent-Type: application/octet-stream\n"
     "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ=\n--m\n\ncrlf\r\n--m--\r\n",
     {{"text/plain", "", "text\r\n", "Content-Type: text/plain", "text\r\n"},
      {"application/octet-stream", "", "hello world", "Content-Type: application/octet-stream",
       "aGVsbG8gd29ybGQ="},
      {"text/plain", "", "crlf", "\n", "crlf"}}},
    {"MultipartWithoutClosingBoundary",
     "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
     "--q\r\nContent-Type: application/octet-stream\r\n\r\ncut off",
     {{"text/plain", "", "first", "Content-Type: text/plain", "first"},
      {"application/octet-stream", "", "cut off", "Content-Type: application/octet-stream", "cut off"}}},
};

// GoogleTest finds this overload through the type's namespace and prints the name in failure
// messages instead of a dump of the object's bytes.
void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

class Parts : public testing::TestWithParam<PartsCase> {};

// Content is compared after decoding, the location by cutting the same ranges out of the raw
// message. The expected parts are the leaves in message order: a multipart or an attached message
// gives no entry of its own, only the parts inside it.
TEST_P(Parts, AreFoundDecodedAndLocated) {
  const PartsCase& c = GetParam();
  const ParsedMessage parsed = AnalyseMessage(c.raw);
  EXPECT_TRUE(parsed.structured);
  // Fatal on purpose, because the loop indexes both lists by the expected count.
  ASSERT_EQ(parsed.parts.size(), c.parts.size());
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    const MailPart& part = parsed.parts[i];
    const ExpectedPart& expected = c.parts[i];
    EXPECT_EQ(part.content_type, expected.content_type);
    EXPECT_EQ(part.file_name, expected.file_name);
    EXPECT_EQ(part.content, expected.content);
    // These three must hold before the cuts below: substr throws for a start beyond the end, and
    // body_end - body_begin is unsigned, so a reversed range would wrap to a huge length.
    ASSERT_NE(part.header_begin, MailPart::npos);
    ASSERT_LE(part.header_begin, part.body_begin);
    ASSERT_LE(part.body_begin, part.body_end);
    // Only the start of the header block is compared. It shows that a leading "From " envelope
    // line is left out, so that block begins at "Received:", and that a part without header fields
    // has a block beginning at its blank line.
    EXPECT_EQ(c.raw.substr(part.header_begin, expected.header_start.size()), expected.header_start);
    EXPECT_EQ(c.raw.substr(part.body_begin, part.body_end - part.body_begin), expected.raw_body);
  }
}

// The generator takes each test's suffix from the row, so a failing message is identified by name
// and not by its index.
INSTANTIATE_TEST_SUITE_P(Messages, Parts, testing::ValuesIn(kPartsCases),
                         [](const testing::TestParamInfo<PartsCase>& param) { return param.param.name; });

// Input GMime cannot structure is scanned whole: one part, all of it, not located.
TEST(Unstructured, WholeMessageIsOnePart) {
  // Each round adds a multipart header, a blank line and the opening boundary, and the next
  // round's header then belongs to the part just opened. The result is a chain of containers, each
  // inside the one before.
  std::string deep;
  // The <= makes one container more than the limit, for example 1001 levels with a limit of 1000.
  for (std::size_t i = 0; i <= qvmail::kMaxMimeContainers; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  }
  for (const std::string& raw : {std::string(), std::string("just text, no header\nsecond line\n"),
                                 std::string("\x00\x01\xff garbage", 11),
                                 std::string("Content-Type: multipart/mixed; boundary=never\n\nno boundary here\n"),
                                 deep}) {
    // Cut to 40 characters, since the nested message would otherwise flood the failure output.
    SCOPED_TRACE(raw.substr(0, 40));
    const ParsedMessage parsed = AnalyseMessage(raw);
    EXPECT_FALSE(parsed.structured);
    ASSERT_EQ(parsed.parts.size(), 1u);
    // The whole input is expected, header lines included, so that a scan of this one part still
    // covers every byte of the message.
    EXPECT_EQ(parsed.parts[0].content, raw);
    EXPECT_EQ(parsed.parts[0].content_type, "application/octet-stream");
    // The position npos marks a part that has no location. Code that cuts ranges out of the raw
    // message has to test for it first.
    EXPECT_EQ(parsed.parts[0].body_begin, MailPart::npos);
  }
}

// Nesting up to the container limit parses (GMime's recursion must hold, sanitizers included).
TEST(Unstructured, DeepButAllowedNestingIsStructured) {
  // The first container's Content-Type follows directly in the same header block, so the subject
  // belongs to the outermost message and can be read back at the end.
  std::string raw = "Subject: deep\n";
  const std::size_t depth = qvmail::kMaxMimeContainers;
  // Strictly less than the limit here, so exactly the allowed number of containers is built, one
  // fewer than in the neighbouring tests.
  for (std::size_t i = 0; i < depth; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  }
  // No boundary is ever closed. The leaf therefore runs to the end of the input and keeps its last
  // line feed, which would belong to the boundary if one followed.
  raw += "Content-Type: text/plain\n\nleaf\n";
  const ParsedMessage parsed = AnalyseMessage(raw);
  EXPECT_TRUE(parsed.structured);
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].content, "leaf\n");
  EXPECT_EQ(parsed.headers.subject, u"deep");
}

// Beyond a limit, the message is one part with the limit named; up to it, it is structured.
TEST(Unstructured, LimitsAreNamedAndTheirEdgeStillParses) {
  // Builds one multipart with the given number of small text parts, properly closed. Exactly
  // kMaxMimeParts of them still parse, so the enclosing multipart does not count as a part.
  const auto parts = [](std::size_t count) {
    std::string raw = "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (std::size_t i = 0; i < count; ++i) raw += "--b\nContent-Type: text/plain\n\npart\n";
    return raw + "--b--\n";
  };
  const ParsedMessage at_limit = AnalyseMessage(parts(qvmail::kMaxMimeParts));
  EXPECT_TRUE(at_limit.structured);
  EXPECT_EQ(at_limit.parts.size(), qvmail::kMaxMimeParts);
  EXPECT_EQ(at_limit.limit_reached, "");

  const ParsedMessage over = AnalyseMessage(parts(qvmail::kMaxMimeParts + 1));
  EXPECT_FALSE(over.structured);
  EXPECT_EQ(over.parts.size(), 1u);
  // The text spells the limit out as 1000, while the inputs are sized from the constants. A
  // changed limit therefore has to be checked against these literals too.
  EXPECT_EQ(over.limit_reached, "more than 1000 MIME parts");
  // Giving up on the parts does not lose the header: the subject is still decoded.
  EXPECT_EQ(over.headers.subject, u"many");

  std::string deep;
  for (std::size_t i = 0; i <= qvmail::kMaxMimeContainers; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(AnalyseMessage(deep).limit_reached, "more than 1000 MIME containers");
  // An empty limit_reached does not mean that the message was structured. This input has no header
  // and is scanned whole, yet no limit was involved.
  EXPECT_EQ(AnalyseMessage("no header at all").limit_reached, "");
}

// An empty list and a list holding one empty text differ: the first stands for a message without a
// Subject field, the second for a field that is there but blank.
struct SubjectCase {
  const char* name;
  std::string header;  // the header block's fields before "From: x"
  std::vector<std::u16string> subjects;  // every Subject field's text; the first is the subject
};

// Python's email (policy.default) reads the same text from each of the encoded and raw UTF-8
// subjects; the raw 8-bit ones that are not UTF-8 it cannot read (it keeps the bytes escaped),
// where mail clients take the charset the message declares for its text.
const std::vector<SubjectCase> kSubjectCases = {
    {"EncodedB", "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n", {u"Gr\u00fc\u00dfe"}},
    {"EncodedQ", "Subject: =?ISO-8859-1?Q?caf=E9_au?= lait\r\n", {u"caf\u00e9 au lait"}},
    {"EmojiOutsideTheBmp", "Subject: =?UTF-8?B?8J+YgA==?= ok\r\n", {u"\U0001F600 ok"}},
    // Each word decoded on its own: the first word's padding does not end the text, and the
    // blanks between adjacent words (a fold among them) go.
    {"AdjacentWordsAfterPadding", "Subject: =?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IGJhcg==?=\r\n", {u"caf\u00e9 bar"}},
    {"AdjacentWordsFolded", "Subject: =?utf-8?q?caf=C3=A9?=  \r\n =?utf-8?q?_bar?= end\r\n", {u"caf\u00e9 bar end"}},
    {"WordsAmongText", "Subject: plain =?utf-8?q?a?= text\r\n", {u"plain a text"}},
    {"WordInsideAWord", "Subject: foo=?utf-8?q?a?=bar\r\n", {u"fooabar"}},
    {"TwoCharsets", "Subject: =?iso-8859-1?q?J=FCrgen?= =?utf-8?b?IHVuZCBNw7xsbGVy?=\r\n", {u"J\u00fcrgen und M\u00fcller"}},
    {"Iso2022JpWords", "Subject: =?ISO-2022-JP?B?GyRCJEskWxsoQg==?= =?ISO-2022-JP?B?GyRCJDckYxsoQg==?=\r\n",
     {u"\u306b\u307b\u3057\u3083"}},
    // A UTF-8 character split across two words survives: their bytes are joined first.
    {"CharacterSplitAcrossWords", "Subject: =?utf-8?b?4oI=?= =?utf-8?b?rA==?=\r\n", {u"\u20ac"}},
    {"PaddingMissing", "Subject: =?utf-8?b?w6k?=\r\n", {u"\u00e9"}},
    {"LanguageDropped", "Subject: =?utf-8*en?q?lang?=\r\n", {u"lang"}},
    {"QWithBlanksInside", "Subject: =?utf-8?q?hello world?=\r\n", {u"hello world"}},
    // Malformed words stay as written; a word in a charset no converter knows is read as raw
    // text is.
    {"UnknownEncoding", "Subject: =?utf-8?x?abc?=\r\n", {u"=?utf-8?x?abc?="}},
    // As Python's email reads them: bytes outside the alphabet skipped, a bad escape kept.
    {"BadBase64", "Subject: =?utf-8?b?!!!?= =?utf-8?q?ok?=\r\n", {u"ok"}},
    {"Base64WithStrayPadding", "Subject: =?utf-8?b?aGVs!=bG8?=\r\n", {u"hello"}},
    {"BadQ", "Subject: =?utf-8?q?a=Zb?=\r\n", {u"a=Zb"}},
    {"Base64LoneCharacter", "Subject: =?utf-8?b?aGVsbG8gd?= x\r\n", {u"=?utf-8?b?aGVsbG8gd?= x"}},
    {"Unterminated", "Subject: =?utf-8?q?abc\r\n", {u"=?utf-8?q?abc"}},
    {"UnknownCharset", "Subject: =?x-no-such-charset?q?abc?=\r\n", {u"abc"}},
    {"InvalidInItsCharset", "Subject: =?utf-8?q?a=FFb?=\r\n", {u"a\ufffdb"}},
    {"RawUtf8", "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n", {u"Gr\u00fc\u00dfe"}},
    // Raw 8-bit text that is not UTF-8: the charset the message declares for its text, else
    // ISO-8859-1, one character per byte.
    {"RawLatin1", "Subject: caf\xE9 \x80\r\n", {u"caf\u00e9 \u0080"}},
    {"RawInTheDeclaredCharset",
     "Subject: \xF0\xD2\xC9\xD7\xC5\xD4 =?utf-8?q?ok?=\r\nContent-Type: text/plain; charset=koi8-r\r\n",
     {u"\u041f\u0440\u0438\u0432\u0435\u0442 ok"}},
    {"RawInTheFirstTextPartsCharset",
     "Subject: \x93\xfa\x96\x7b\r\nContent-Type: multipart/mixed; boundary=b\r\n",
     {u"\u65e5\u672c"}},
    {"RawNotInTheDeclaredCharset", "Subject: caf\xE9\r\nContent-Type: text/plain; charset=us-ascii\r\n",
     {u"caf\u00e9"}},
    {"Folded", "Subject: a folded\r\n\tsubject\r\n  line\r\n", {u"a folded\tsubject  line"}},
    {"None", "X-Other: 1\r\n", {}},
    {"Empty", "Subject:\r\n", {u""}},
    // Several: each is read; the first is the subject, as Python's email and most clients show.
    {"SeveralTheFirstIsTheSubject", "Subject: first\r\nX-Between: 1\r\nsubject: =?utf-8?q?second?=\r\n",
     {u"first", u"second"}},
};

// Keeps failure output to the row's name, as for the parts table.
void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class Subjects : public testing::TestWithParam<SubjectCase> {};

// Header fields and body are put together here, so a row holds only what matters for its subject.
// The full list is compared, in order, before the single subject is checked against its first
// entry.
TEST_P(Subjects, AreDecodedToUtf16) {
  const SubjectCase& c = GetParam();
  std::string body = "body\r\n";
  // A row that declares a multipart gets a body to match, with the boundary "b" that its header
  // names. The first text part declares shift_jis, so the raw bytes 93 FA 96 7B of the subject
  // must be read in that charset and give two characters. Other rows get a plain body.
  if (c.header.find("multipart") != std::string::npos) {
    body = "--b\r\nContent-Type: text/plain; charset=shift_jis\r\n\r\ntext\r\n--b--\r\n";
  }
  const ParsedMessage parsed = AnalyseMessage(c.header + "From: x@example.com\r\n\r\n" + body);
  EXPECT_EQ(parsed.headers.subjects, c.subjects);
  // No Subject field must give no value at all, not an empty text, so that callers can tell the
  // two apart.
  if (c.subjects.empty()) {
    EXPECT_FALSE(parsed.headers.subject.has_value());
  } else {
    // An empty optional compares unequal to any text, so a subject that was not found fails here
    // as well. The row with a blank field expects a value that holds an empty text.
    EXPECT_EQ(parsed.headers.subject, c.subjects.front());
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, Subjects, testing::ValuesIn(kSubjectCases),
                         [](const testing::TestParamInfo<SubjectCase>& param) { return param.param.name; });

TEST(Headers, AreDecodedUnfoldedAndLastWins) {
  const ParsedMessage parsed = AnalyseMessage(
      "From: old@example.com\nFrom: =?UTF-8?Q?J=C3=B6rg?= <j@example.com>\n"
      "To: a@example.com,\n  b@example.com\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
      "Message-ID: <id-1@example.com>\n\nbody\n");
  EXPECT_EQ(parsed.headers.from, u"J\u00f6rg <j@example.com>");
  EXPECT_EQ(parsed.headers.to, u"a@example.com,  b@example.com");
  EXPECT_EQ(parsed.headers.date, u"Mon, 1 Jan 2024 00:00:00 +0000");
  EXPECT_EQ(parsed.headers.message_id, u"<id-1@example.com>");
  EXPECT_FALSE(parsed.headers.subject.has_value());
  // Decoded as the Subject is: each encoded word on its own, 8-bit text in the declared charset.
  const ParsedMessage words = AnalyseMessage(
      "From: =?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IGJhcg==?= <c@example.com>\nTo: J\xFCrgen <j@example.com>\n"
      "Content-Type: text/plain; charset=iso-8859-15\n\nbody\n");
  EXPECT_EQ(words.headers.from, u"caf\u00e9 bar <c@example.com>");
  EXPECT_EQ(words.headers.to, u"J\u00fcrgen <j@example.com>");
}

// Many threads analyse at once (one MimeLibrary for the process) and all agree.
TEST(Threads, AnalyseConcurrently) {
  // The nested case makes each run go through two multipart levels and a base64 part, not just a
  // flat text.
  const std::string& raw = kPartsCases[0].raw;
  // Made before any thread starts, so the workers only read it.
  const ParsedMessage reference = AnalyseMessage(raw);
  // One counter per thread. Different threads write different elements and the vector is never
  // resized, so no lock is needed.
  std::vector<int> agreed(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < agreed.size(); ++t) {
    // The index is captured by value because the loop moves on while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const ParsedMessage parsed = AnalyseMessage(raw);
        bool same = parsed.parts.size() == reference.parts.size() && parsed.headers.subject == reference.headers.subject;
        // The test of same comes first: it is false when the part counts differ, which keeps p
        // from running past the reference's parts, and it ends the loop at the first mismatch.
        for (std::size_t p = 0; same && p < parsed.parts.size(); ++p) {
          same = parsed.parts[p].content == reference.parts[p].content &&
                 parsed.parts[p].body_begin == reference.parts[p].body_begin;
        }
        agreed[t] += same ? 1 : 0;
      }
    });
  }
  // All threads must have finished before the counters are read, since the join is what makes
  // their writes visible here.
  for (std::thread& thread : threads) thread.join();
  // Each of the 8 threads must have agreed in all its 50 rounds, 400 analyses in total. The
  // comparison prints every counter, so a failure shows which threads differed.
  EXPECT_EQ(agreed, std::vector<int>(agreed.size(), 50));
}

}  // namespace
