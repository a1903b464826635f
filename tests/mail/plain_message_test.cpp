// The rules of a plain message: well-formed messages of both line endings are plain, and each
// way of breaking a rule is named, as the first broken, at the byte it concerns.
#include "mail/plain_message.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_message.h"

namespace {

using qvmail::AnalyseMessage;
using qvmail::ParsedMessage;

// Ends after a complete field line and without the empty line, so that each test can add its
// Content-Type or close the block itself.
const std::string kHead = "From: a@example.com\nTo: b@example.com\nSubject: rules\nMIME-Version: 1.0\n";

// A multipart/mixed of boundary "b1" holding `parts`, each written after its delimiter line.
std::string Mixed(const std::vector<std::string>& parts, const std::string& fields = "") {
  // `fields` lands in the top header block and needs a line ending after each field. The empty
  // line follows it, then a preamble that belongs to no part.
  std::string raw = kHead + "Content-Type: multipart/mixed; boundary=\"b1\"\n" + fields + "\n" +
                    "This is a multi-part message in MIME format.\n";
  // The next delimiter is written straight after the part, so a part must bring its own header,
  // empty line and final line ending; without that last one "--b1" would not start a line.
  for (const std::string& part : parts) raw += "--b1\n" + part;
  return raw + "--b1--\n";
}

// Holds things that are legal but look suspect: a soft line break, "=" at the end of a line, and
// the signature line "-- ", which starts with two hyphens as a boundary line does but is none.
const std::string kText =
    "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Gr=C3=BC=C3=9Fe, a long line broken=\n here.\n-- \nthe signature\n";

// `body` is appended as it is and has to suit `encoding`; nothing is encoded here, which lets the
// cases pass in broken base64.
std::string Attachment(const std::string& body, const std::string& encoding = "base64") {
  return "Content-Type: application/octet-stream; name=\"data.bin\"\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\n"
         "Content-Transfer-Encoding: " + encoding + "\n\n" + body;
}

// Puts a CR before each LF. The text must have LF endings when it comes in, since an existing CRLF
// would become CR CR LF; it is therefore applied to a finished message.
std::string Crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(PlainMessage, WellFormedMessagesArePlain) {
  const std::string nested =
      kHead + "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
              "Content-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\n" + kText +
      "--inner\nContent-Type: text/html\n\n<p>hi</p>\n--inner--\n--outer\n"
      "Content-Type: message/rfc822\n\nFrom: c@example.com\nSubject: inner\n\ninner body\n--outer--\n";
  // The two lines of the attachment are 8 characters each, whole groups of four with padding just
  // at the very end, which is what the base64 rules ask for. The pairs carry a name for the
  // failure message.
  const std::vector<std::pair<const char*, std::string>> messages = {
      {"text only", kHead + "Content-Type: text/plain\n\nHello\n"},
      {"no MIME fields", kHead + "\nHello\n"},
      {"attachment", Mixed({kText, Attachment("aGVsbG8g\nd29ybGQ=\n")})},
      {"attachment, CRLF", Crlf(Mixed({kText, Attachment("aGVsbG8g\nd29ybGQ=\n")}))},
      {"nested and attached message", nested},
      {"folded Content-Type, upper-case encoding",
       Mixed({"Content-Type: text/plain;\n\tcharset=\"iso-8859-1\"\nContent-Transfer-Encoding: 7BIT\n\nhi\n"})},
  };
  for (const auto& [name, raw] : messages) {
    const ParsedMessage parsed = AnalyseMessage(raw);
    // Both must be empty: `doubts` is the full list, `broken_rule` the first rule broken, printed
    // here to tell which one a good message tripped over.
    EXPECT_TRUE(parsed.doubts.empty()) << name << ": " << parsed.broken_rule;
    EXPECT_TRUE(parsed.broken_rule.empty()) << name;
  }
}

struct BrokenCase {
  const char* name;
  std::string raw;
  std::string rule;    // the first rule broken
  std::string marker;  // what the message holds at the rule's offset
};

TEST(PlainMessage, TheFirstBrokenRuleIsNamedWithItsOffset) {
  const std::string attachment = Attachment("aGVsbG8g\nd29ybGQ=\n");
  // The offset is not always that of the faulty character. For padding too early, it is the first
  // character after the padding; for base64 cut short, the start of the data, as 8 + 5 = 13
  // characters are not a multiple of four; for a missing closing line, the Content-Type field that
  // declares the boundary. That closing line, "--b1--" with its LF, is the 7 bytes cut off in that
  // case.
  const std::vector<BrokenCase> cases = {
      {"LF inside CRLF", Crlf(Mixed({kText})) + "epilogue\nend\r\n",
       "an LF line ending in a message whose lines end in CRLF", "\nend"},
      {"lone CR", Mixed({kText, Attachment("aGVsbG8g\rd29ybGQ=\n")}),
       "a CR that ends no line", "\rd29"},
      {"stray padding in base64", Mixed({Attachment("aGVsbG8=\nd29ybGQ=\n")}),
       "base64 padding before its end", "d29ybGQ=\n--"},
      {"base64 outside its alphabet", Mixed({Attachment("aGVs*bG8g\nd29ybGQ=\n")}),
       "base64 with a character outside its alphabet", "*bG8"},
      {"base64 cut short", Mixed({Attachment("aGVsbG8g\nd29yb\n")}),
       "base64 that is not whole groups of four", "aGVsbG8g\nd29yb"},
      {"empty line inside base64", Mixed({Attachment("aGVsbG8g\n\nd29ybGQ=\n")}),
       "an empty line inside base64", "d29ybGQ="},
      {"quoted-printable = before no hex", Mixed({Attachment("price =ZZ\n", "quoted-printable")}),
       "quoted-printable with an = before no two hexadecimal digits", "=ZZ"},
      {"line that starts as the boundary", Mixed({kText + "--b1x\n"}),
       "a line that starts as a boundary but is none", "--b1x"},
      {"no closing boundary", Mixed({kText}).substr(0, Mixed({kText}).size() - 7),
       "a boundary that does not mark its multipart's parts one way", "Content-Type: multipart"},
      {"boundary in RFC 2231 form",
       kHead + "Content-Type: multipart/mixed; boundary*=''b1\n\n--b1\n" + kText + "--b1--\n",
       "a boundary in RFC 2231 form", "Content-Type: multipart"},
      {"unknown type", Mixed({"Content-Type: foo/bar\n\nhi\n"}),
       "a Content-Type of a type not every reader knows", "Content-Type: foo"},
      {"comment in Content-Type", Mixed({"Content-Type: text/plain (note)\n\nhi\n"}),
       "a Content-Type with text where a parameter should start", "Content-Type: text/plain (note)"},
      {"parameter twice", Mixed({"Content-Type: text/plain; charset=a; charset=b\n\nhi\n"}),
       "a Content-Type parameter given twice", "Content-Type: text/plain; charset=a"},
      {"encoded multipart", Mixed({kText}, "Content-Transfer-Encoding: base64\n"),
       "a multipart with an encoding", "Content-Transfer-Encoding: base64"},
      {"two Content-Type fields", Mixed({"Content-Type: text/plain\nContent-Type: text/html\n\nhi\n"}),
       "two Content-Type fields", "Content-Type: text/html"},
      {"line that is no field", Mixed({"Content-Type: text/plain\nno field here\n\nhi\n"}),
       "a line that is no field in a header block", "no field here"},
      {"encoded message",
       Mixed({"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
              "RnJvbTogYUBleGFtcGxlLmNvbQoKaGkK\n"}),
       "an encoded message read as data", "Content-Type: message/rfc822"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage parsed = AnalyseMessage(c.raw);
    // Takes the first match, so a marker must not occur earlier in the message: "d29ybGQ=\n--"
    // includes the start of the delimiter for a tighter match.
    const std::size_t at = c.raw.find(c.marker);
    // Stops at a marker that is not in the message, since npos would make the comparisons below
    // meaningless.
    ASSERT_NE(at, std::string::npos);
    // The whole text is compared, so the wording of a rule and the " at byte " suffix are part of
    // what callers can rely on.
    EXPECT_EQ(parsed.broken_rule, c.rule + " at byte " + std::to_string(at));
    EXPECT_EQ(parsed.broken_offset, at);
  }
}

TEST(PlainMessage, RulesInsideAnEncodedMessageAreTheCarriers) {
  // The inner message has a lone CR; the outer one is otherwise plain but for carrying it.
  const std::string raw = Mixed({"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
                                 "RnJvbTogYUBleGFtcGxlLmNvbQ1YOiB5CgpoaQo=\n"});
  const ParsedMessage parsed = AnalyseMessage(raw);
  ASSERT_EQ(parsed.encoded.size(), 1u);
  // The inner message is analysed on its own and keeps its own single doubt; the loop below checks
  // that the carrier repeats it.
  EXPECT_EQ(parsed.encoded[0].parsed->doubts.size(), 1u);
  bool named = false;
  // The carrier may have doubts of its own, so the list is searched and not compared. rfind with
  // position 0 tests for a prefix, which leaves the offset after the rule's text open.
  for (const std::string& doubt : parsed.doubts) {
    named = named || doubt.rfind("the encoded message of part 1: a CR that ends no line", 0) == 0;
  }
  EXPECT_TRUE(named);
}

TEST(PlainMessage, AnEncodedMessageTooDeepToReadIsALimitReached) {
  // Each level carries the one below as a base64 message/rfc822 part.
  std::string raw = kHead + "Content-Type: text/plain\n\ninnermost\n";
  // Wraps a whole message as the only part of a new one. g_base64_encode returns one unbroken line
  // that the caller owns, so it is copied into the string before g_free.
  const auto carry = [](const std::string& inner) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(inner.data()), inner.size());
    std::string outer = Mixed({"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
                               std::string(encoded) + "\n"});
    g_free(encoded);
    return outer;
  };
  // After the loop, exactly kMaxEncodedMessageDepth encoded messages sit inside one another, the
  // deepest nesting still read in full. One more carry crosses the limit, so both sides of it are
  // tested.
  for (std::size_t level = 0; level < qvmail::kMaxEncodedMessageDepth; ++level) raw = carry(raw);
  EXPECT_TRUE(AnalyseMessage(raw).limit_reached.empty());
  const ParsedMessage deeper = AnalyseMessage(carry(raw));
  // The 8 is written out here and does not follow kMaxEncodedMessageDepth, so the two have to be
  // kept in step.
  EXPECT_NE(deeper.limit_reached.find("nested more than 8 levels deep"), std::string::npos)
      << deeper.limit_reached;
}

TEST(PlainMessage, HeaderBlocksAreEveryBlockAsItIs) {
  const std::string raw =
      "From someone Tue Jan 14 09:30:00 2025\n" +
      Mixed({"Content-Type: text/plain; x-note=\"odd\"\n\nhi\n", Attachment("aGk=\n")});
  const ParsedMessage parsed = AnalyseMessage(raw);
  // The first empty line ends the top header block; adding 2 keeps that line in the block. The
  // block starts with the mbox "From " line, which is expected in the result as well.
  const std::size_t top_end = raw.find("\n\n") + 2;
  std::string expected = raw.substr(0, top_end);
  // An attachment with an empty body is just its header block with the closing empty line.
  // Preamble, delimiters and bodies must not show up in the expected text.
  for (const std::string& block : {std::string("Content-Type: text/plain; x-note=\"odd\"\n\n"),
                                   Attachment("").substr(0)}) {
    // Makes sure the block stands in the message byte for byte, so that the expected text is made
    // of the message's own bytes.
    ASSERT_NE(raw.find(block), std::string::npos);
    expected += block;
  }
  EXPECT_EQ(parsed.header_blocks, expected);
}

}  // namespace
