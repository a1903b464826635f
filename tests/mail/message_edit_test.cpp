/*
 * Pins down the edits made to a raw message: encoding a field body, replacing the Subject fields,
 * setting one field of a given name, and putting a notice in place of a part. Most tests compare
 * the whole result with expected bytes, so a change outside the edited place shows up as well. The
 * field body tests also have GMime decode what was written, so that the encoder is not judged by
 * its own decoder. The strip tests first run AnalyseMessage and hand its result to StripParts
 * together with the same raw bytes; that pairing matters, since the analysis holds offsets into
 * them.
 */
#include "mail/message_edit.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "runtime/wide.h"

namespace {

using qvmail::ApplySubjectChange;
using qvmail::EncodeFieldBody;
using qvmail::ReplaceSubject;
using qvmail::ReplaceSubjects;
using qvmail::SetHeaderField;

// GMime as the independent reader of what the edits write.
struct ParsedByGMime {
  // Stays empty when GMime builds no message or finds no Subject, which the tests must be able to
  // tell from an empty subject.
  std::optional<std::string> subject;  // UTF-8
  std::vector<std::string> field_names;
};

// Parses `raw` from memory and copies out the subject and the field names in header order. If no
// message can be built, both members stay empty and the caller's comparison fails instead of the
// test crashing.
ParsedByGMime ReadWithGMime(const std::string& raw) {
  ParsedByGMime out;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message != nullptr) {
    if (const char* subject = g_mime_message_get_subject(message)) out.subject = subject;
    // The header list belongs to the message, so it is not released here, and the names must be
    // copied before the message is unreferenced.
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      out.field_names.emplace_back(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i)));
    }
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return out;
}

// GMime returns a newly allocated string; the unique_ptr frees it with g_free after the return
// value has been copied from it.
std::string DecodeWithGMime(const std::string& text) {
  std::unique_ptr<char, decltype(&g_free)> decoded(g_mime_utils_header_decode_text(nullptr, text.c_str()), &g_free);
  return decoded.get();
}

// The UTF-8 a reader must get back: the text with unpaired surrogates and U+0000 as U+FFFD.
std::string Expected(std::u16string text) {
  // Works on the by-value copy. U+0000 alone is replaced here; unpaired surrogates are left to
  // ToUtf8, so the comparisons rely on it turning them into U+FFFD.
  for (char16_t& c : text) {
    if (c == 0) c = 0xFFFD;
  }
  return qv::ToUtf8(text);
}

std::u16string Repeat(std::u16string_view piece, std::size_t times) {
  std::u16string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each text aims at one way to go wrong: a run of 300 letters with no blank to fold at, surrogate
// pairs that must not be split between encoded words, line breaks that would start a new field or
// the body, text that already looks encoded, and blanks at the ends. The text with U+0000 is given
// its length, 10, because a constructor taking just the pointer would stop at the third character.
const std::vector<std::u16string> kTrickyTexts = {
    u"",
    u"Hello world",
    u"[VIRUS] Gr\u00fc\u00dfe aus K\u00f6ln",
    Repeat(u"a", 300),
    Repeat(u"Lorem ipsum dolor sit amet, ", 12),
    Repeat(u"\U0001F600\U0001F389 emoji outside the BMP ", 5),
    u"\r\nBcc: victim@example.com",
    u"x\r\n\r\nbody injected",
    u"line\nbreak\rand\ttab\x7f",
    u"=?UTF-8?B?SGk=?= looks encoded",
    u"x=?y ?= =? ?=",
    u"  leading, double  and trailing  ",
    u"   ",
    std::u16string(u"a\xD800" u"b\xDC00"),
    std::u16string(u"nul\0inside", 10),
    Repeat(u"\u00fc", 100),
    u"plain " + Repeat(u"\u00f6", 80) + u" plain " + Repeat(u"z", 76) + u" end",
    // No prefix of whole characters is a multiple of three bytes (1, 4, 7, ...): the words
    // before the last cannot be unpadded base64.
    u"\x01" + Repeat(u"\u20ac", 40),
};

// GoogleTest registers the parameterised tests as Texts/FieldBody, so they do not clash with the
// plain TEST of the suite FieldBody below.
class FieldBody : public testing::TestWithParam<std::u16string> {};

// Encodes each text for both line endings and two name lengths, unfolds the result by hand while
// checking its bytes and line lengths, then has GMime decode it. The second half sends the same
// text through ReplaceSubject and reads the whole message back.
TEST_P(FieldBody, DecodesBackExactlyWithinLineLimits) {
  const std::u16string& text = GetParam();
  for (const std::string eol : {"\r\n", "\n"}) {
    // The length counts the colon and the blank too: "Subject: " is 9 wide. With 40, much less
    // room is left on the first line, so the first fold has to come earlier.
    for (const std::size_t name_length : {std::size_t{9}, std::size_t{40}}) {
      SCOPED_TRACE("eol " + std::to_string(eol.size()) + ", name " + std::to_string(name_length));
      const std::string body = EncodeFieldBody(text, name_length, eol + " ");

      std::string unfolded;
      std::size_t column = name_length;
      for (std::size_t i = 0; i < body.size(); ++i) {
        // Recognises a fold only as the line ending followed by a blank. With CRLF at index 10,
        // `i` becomes 11 and the loop's own step takes it to 12, the blank, which is then counted
        // as column 1 of the new line.
        if (body.compare(i, eol.size() + 1, eol + " ") == 0) {
          i += eol.size() - 1;  // the line ending goes; the space stays
          column = 0;
          continue;
        }
        const auto c = static_cast<unsigned char>(body[i]);
        // A CR or LF that is not part of a fold ends up here and fails, so a text such as
        // "\r\nBcc: ..." cannot put a line of its own into the header. Raw tabs, 0x7F and
        // non-ASCII bytes fail too.
        ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "raw byte " << int{c} << " in " << body;
        unfolded.push_back(body[i]);
        ++column;
        ASSERT_LE(column, 77u) << body;
      }
      // Measures each encoded word, delimiters included, against the 75 characters that RFC 2047
      // allows. The search for "?=" starts 10 characters on, past "=?UTF-8?B?", so that the last
      // question mark of that prefix is not taken for the start of the end mark.
      for (std::size_t at = unfolded.find("=?"); at != std::string::npos; at = unfolded.find("=?", at + 2)) {
        const std::size_t end = unfolded.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 75u);
        at = end;
      }
      // Also proves that text which merely looks encoded was encoded again: "=?UTF-8?B?SGk=?="
      // left as it is would come back as "Hi".
      EXPECT_EQ(DecodeWithGMime(unfolded), Expected(text)) << body;
    }
  }
  const std::string message = ReplaceSubject("From: a@example.com\r\nSubject: old\r\n\r\nbody\r\n", text);
  const ParsedByGMime read = ReadWithGMime(message);
  // The fallback "(none)" makes a missing Subject field fail even for the empty text, where a
  // plain empty string would pass.
  EXPECT_EQ(read.subject.value_or("(none)"), Expected(text)) << message;
  // An injected field would be a third name in this list.
  EXPECT_EQ(read.field_names, (std::vector<std::string>{"From", "Subject"})) << message;
  // The first 30 characters are the untouched From line, 21 with its CRLF, and "Subject: ", 9
  // more.
  EXPECT_EQ(message.substr(0, 30), "From: a@example.com\r\nSubject: ");
  // Looks for the first empty line: had the text brought one into the header, the tail would start
  // there and hold more than the original body.
  EXPECT_EQ(message.substr(message.find("\r\n\r\n")), "\r\n\r\nbody\r\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, FieldBody, testing::ValuesIn(kTrickyTexts));

TEST(FieldBody, PlainAsciiStaysPlainAndOnlyOtherWordsAreEncoded) {
  EXPECT_EQ(EncodeFieldBody(u"Hello world", 9, "\r\n "), "Hello world");
  EXPECT_EQ(EncodeFieldBody(u"", 9, "\r\n "), "");
  // Encoding works word by word: "[VIRUS]" stays readable and just the word with non-ASCII letters
  // becomes an encoded word.
  EXPECT_EQ(EncodeFieldBody(u"[VIRUS] Gr\u00fc\u00dfe", 9, "\n "), "[VIRUS] =?UTF-8?B?R3LDvMOfZQ==?=");
  // The text is 30 * 5 + 3 = 153 characters long, so it must be folded, yet being plain ASCII with
  // blanks to fold at it needs no encoded word. The blank between two words serves as the blank
  // that starts the next line.
  const std::string folded = EncodeFieldBody(Repeat(u"word ", 30) + u"end", 9, "\n ");
  EXPECT_EQ(folded.find("=?"), std::string::npos);
  EXPECT_NE(folded.find("\n word"), std::string::npos);
}

struct EditCase {
  // Becomes the last piece of the test's name, so it must be unique in the table and keep to
  // letters, digits and underscores.
  const char* name;
  std::string raw;
  std::string expected;
};

// Only the Subject field's bytes change; everything else stays byte for byte.
const std::vector<EditCase> kSubjectEdits = {
    {"Crlf", "From: a\r\nSubject: old\r\nTo: b\r\n\r\nbody\r\n", "From: a\r\nSubject: new\r\nTo: b\r\n\r\nbody\r\n"},
    {"LfFolded", "Subject: old\n folded\n\tmore\nX: 1\n\nbody\n", "Subject: new\nX: 1\n\nbody\n"},
    {"MixedEndings", "From: a\r\nSubject: old\nX: 1\r\n\nbody\r\n", "From: a\r\nSubject: new\nX: 1\r\n\nbody\r\n"},
    {"MboxFromLine", "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: old\n\nFrom the body\n",
     "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: new\n\nFrom the body\n"},
    {"MboxFromLineNoSubject", "From sender@example.com Mon Jan  1 00:00:00 2024\nX: 1\n\nb\n",
     "From sender@example.com Mon Jan  1 00:00:00 2024\nX: 1\nSubject: new\n\nb\n"},
    {"OddLinesAndSpelling", "Received: x\nodd line without colon\n  continued\nSUBJECT : old\n\n",
     "Received: x\nodd line without colon\n  continued\nSUBJECT : new\n\n"},
    {"NoSpaceAfterColon", "Subject:old\r\n\r\n", "Subject: new\r\n\r\n"},
    {"TwoBothReplaced", "Subject: one\nX: 1\nsubject: two\n\nb\n", "Subject: new\nX: 1\nsubject: new\n\nb\n"},
    {"NoneAddedAtEnd", "From: a\r\nX: 1\r\n\r\nbody", "From: a\r\nX: 1\r\nSubject: new\r\n\r\nbody"},
    {"SubjectInBodyIsNotAField", "From: a\n\nSubject: not a field\n", "From: a\nSubject: new\n\nSubject: not a field\n"},
    {"HeaderOnlyWithoutLineEnding", "From: a", "From: a\r\nSubject: new"},
    {"HeaderOnlyWithLineEnding", "From: a\n", "From: a\nSubject: new\n"},
    {"HeaderOnlySubjectLast", "X: 1\r\nSubject: old", "X: 1\r\nSubject: new"},
    {"EmptyHeaderBlock", "\nbody\n", "Subject: new\n\nbody\n"},
    {"Empty", "", "Subject: new\r\n"},
    // A CR as the last byte is the rest of a line ending: it ends the line it is on.
    {"HeaderOnlyEndingInACr", "From: a\r", "From: a\r\nSubject: new"},
    {"ACrAlone", "\r", "Subject: new\r\n\r"},
    {"MboxFromLineAlone", "From sender@example.com", "From sender@example.com\r\nSubject: new"},
    // Added before the first line where a reader may end the block (Python's email ends it at
    // "b", which it reads as a line of its own with no colon).
    {"ACrInsideAValue", "X: a\rb\r\n\r\n", "Subject: new\r\nX: a\rb\r\n\r\n"},
    {"ALineThatIsNoField", "From: a\nno colon\nX: y\n\nbody\n", "From: a\nSubject: new\nno colon\nX: y\n\nbody\n"},
    {"ABlankBeforeAColon", "From: a\nX : y\n\n", "From: a\nSubject: new\nX : y\n\n"},
    {"AFirstLineStartingWithABlank", " a: b\nno colon\n\n", " a: b\nSubject: new\nno colon\n\n"},
    // A Subject field that only a reader ending lines at a lone CR sees is changed where it stands.
    {"ASubjectAfterALoneCr", "X: a\rsubject : old\r\n folded\rY: b\r\n\r\n",
     "X: a\rsubject : new\rY: b\r\n\r\n"},
    {"ASubjectAfterALoneCrAndAnother", "X: a\rSubject: old\r\nSubject: seen\r\n\r\n",
     "X: a\rSubject: new\r\nSubject: new\r\n\r\n"},
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name with a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class SubjectEdit : public testing::TestWithParam<EditCase> {};

// A replaced field keeps its name as spelled and the line ending of its last line, while its
// folded lines go with the old value. A message with no Subject gets one, at the end of the header
// block unless an odd line comes earlier. CRLF is used where the message shows no line ending of
// its own: "From: a" becomes "From: a\r\nSubject: new", still without an ending after the last
// line.
TEST_P(SubjectEdit, ChangesOnlyTheSubjectField) {
  EXPECT_EQ(ReplaceSubject(GetParam().raw, u"new"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Messages, SubjectEdit, testing::ValuesIn(kSubjectEdits),
                         [](const testing::TestParamInfo<EditCase>& param) { return param.param.name; });

TEST(SubjectEdit, FoldsWithTheMessagesOwnLineEnding) {
  // Each repeated piece is 8 bytes in UTF-8, 160 in all, which is more than one encoded word can
  // hold, so a fold is certain. The blank at the very end has to survive decoding as well.
  const std::u16string subject = u"[VIRUS] " + Repeat(u"S\u00fc\u00dfes ", 20);
  for (const std::string eol : {"\r\n", "\n"}) {
    const std::string raw = "From: a" + eol + "Subject: old" + eol + eol + "body" + eol;
    const std::string edited = ReplaceSubject(raw, subject);
    EXPECT_NE(edited.find(eol + " =?UTF-8?B?"), std::string::npos) << edited;
    // One CR in a message of LF lines would mean that a fold or the field was written with a fixed
    // CRLF.
    if (eol == "\n") {
      EXPECT_EQ(edited.find('\r'), std::string::npos);
    }
    EXPECT_EQ(ReadWithGMime(edited).subject, qv::ToUtf8(subject));
  }
}

// Each Subject field gets the plug-in's change of the first one's text, made to its own text;
// every other byte stays.
TEST(SubjectEdit, EverySubjectFieldIsChangedWithItsOwnText) {
  const std::string raw = "Subject: first\r\nX: 1\r\nsubject : =?utf-8?q?s=C3=A9cond?=\r\nSubject:\r\n\r\nb\r\n";
  const std::u16string tag = u"<Message is infected>:<first>";
  EXPECT_EQ(ReplaceSubjects(raw, u"first", tag, {u"first", u"s\u00e9cond", u""}),
            "Subject: <Message is infected>:<first>\r\nX: 1\r\n"
            "subject : <Message is =?UTF-8?B?aW5mZWN0ZWQ+Ojxzw6ljb25kPg==?=\r\n"
            "Subject: <Message is infected>:<>\r\n\r\nb\r\n");
  // A field the texts do not cover, and a change that does not hold the old text, get the
  // plug-in's subject as it is.
  EXPECT_EQ(ReplaceSubjects(raw, u"first", tag, {u"first"}),
            "Subject: " + qv::ToUtf8(tag) + "\r\nX: 1\r\nsubject : " + qv::ToUtf8(tag) + "\r\nSubject: " +
                qv::ToUtf8(tag) + "\r\n\r\nb\r\n");
  // The arguments are the old text, the plug-in's new text and the field's own text: the old text
  // is looked up inside the new one and swapped for the field's own.
  EXPECT_EQ(ApplySubjectChange(u"a", u"<V>:<a>", u"b"), u"<V>:<b>");
  EXPECT_EQ(ApplySubjectChange(u"V", u"<V>:<V>", u"b"), u"<V>:<b>");
  // Taking the last ">" by itself would give "<V>:<>b"; matching ":<", the old text and ">" as a
  // unit finds the right one.
  EXPECT_EQ(ApplySubjectChange(u">", u"<V>:<>>", u"b"), u"<V>:<b>");    // the plug-in's form first
  // U+0000 in the old text has to match U+FFFD in the new one, because the character is changed on
  // its way through the plug-in.
  EXPECT_EQ(ApplySubjectChange(std::u16string(u"a\0", 2), u"<V>:<a\uFFFD>", u"b"), u"<V>:<b>");
  EXPECT_EQ(ApplySubjectChange(u"old", u"[old] tagged", u"b"), u"[b] tagged");  // else the last one
  EXPECT_EQ(ApplySubjectChange(u"", u"<V>:<>", u"b"), u"<V>:<b>");
  // An empty old text would be found at any position, so without the form ":<>" the new subject is
  // kept unchanged.
  EXPECT_EQ(ApplySubjectChange(u"", u"[tagged]", u"b"), u"[tagged]");
  EXPECT_EQ(ApplySubjectChange(u"old", u"replaced", u"b"), u"replaced");
}

// The verdict field is ours alone: every field of its name that came with the message goes.
TEST(SetField, IsTheOneFieldOfItsName) {
  // With no field of that name present, the new one goes at the end of the header block, before
  // the empty line.
  EXPECT_EQ(SetHeaderField("From: a\r\nSubject: s\r\n\r\nbody\r\n", "X-Virus-Scan", u"infected (Eicar-Test-Signature)"),
            "From: a\r\nSubject: s\r\nX-Virus-Scan: infected (Eicar-Test-Signature)\r\n\r\nbody\r\n");
  EXPECT_EQ(SetHeaderField("From: a\n\n", "X-Scan", u"\u00e4"), "From: a\nX-Scan: =?UTF-8?B?w6Q=?=\n\n");
  // The first keeps its place and its name as written, without the blank before the colon.
  EXPECT_EQ(SetHeaderField("From: a\r\nX-SCAN : clean;\r\n folded\r\nx-scan: clean\r\nTo: b\r\n\r\n"
                           "X-Scan: in the body\r\n",
                           "X-Scan", u"infected"),
            "From: a\r\nX-SCAN: infected\r\nTo: b\r\n\r\nX-Scan: in the body\r\n");
  // Here the last line gains a line ending, unlike with ReplaceSubject, which leaves a header-only
  // message without one.
  EXPECT_EQ(SetHeaderField("From: a\nX-Scan: clean", "X-Scan", u"infected"), "From: a\nX-Scan: infected\n");
  EXPECT_EQ(SetHeaderField("From: a\nX-Scan: clean\nX-Scan: clean\n\n", "X-Scan", u"infected"),
            "From: a\nX-Scan: infected\n\n");
  EXPECT_EQ(SetHeaderField("X-Scan: clean\n\nb", "X-Scan", u"infected"), "X-Scan: infected\n\nb");
  // A blank, a colon, a control character, a non-ASCII byte or no name at all cannot form a field
  // name, so the call throws instead of writing a broken header.
  for (const std::string bad : {"", "Bad Name", "a:b", "tab\t", "caf\xC3\xA9"}) {
    EXPECT_THROW(SetHeaderField("From: a\n\n", bad, u"v"), std::invalid_argument) << bad;
  }
}

// Part 1, counting from 0, is the one to strip. It carries a folded Content-Disposition and a
// Content-ID, to show which fields go and which stay, and has a text part on either side that must
// not move.
const std::string kThreeParts =
    "From: a@example.com\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-ID: <x>\r\n"
    "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n filename=\"eicar.com\"\r\n\r\n"
    "WDVPIVAl\r\nQEFQ\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nbye\r\n--b--\r\n";

TEST(Strip, ReplacesOnlyThePartsHeaderFieldsAndBody) {
  const qvmail::ParsedMessage parsed = qvmail::AnalyseMessage(kThreeParts);
  ASSERT_EQ(parsed.parts.size(), 3u);
  const qvmail::StripResult result = qvmail::StripParts(kThreeParts, parsed, {{1, u"Removed: eicar.com (Eicar-Test-Signature)"}});
  EXPECT_TRUE(result.unstripped.empty());
  // The part's Content-Type, encoding and disposition go, the folded line included, while
  // Content-ID stays ahead of the new fields. An ASCII notice is written as 7bit. The CRLF before
  // the next "--b" belongs to the delimiter and so is kept.
  EXPECT_EQ(result.message,
            "From: a@example.com\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
            "--b\r\nContent-ID: <x>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
            "Removed: eicar.com (Eicar-Test-Signature)\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nbye\r\n--b--\r\n");
  // Reading the result again shows that the multipart still holds three parts and that no file
  // name is left on the replaced one.
  const qvmail::ParsedMessage again = qvmail::AnalyseMessage(result.message);
  ASSERT_EQ(again.parts.size(), 3u);
  EXPECT_EQ(again.parts[1].content, "Removed: eicar.com (Eicar-Test-Signature)");
  EXPECT_EQ(again.parts[1].file_name, "");
}

TEST(Strip, WholeBodyOfASimpleMessageGetsANonAsciiNotice) {
  const std::string raw = "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: x\n\nX5O!P%@AP body\n";
  const qvmail::StripResult result =
      qvmail::StripParts(raw, qvmail::AnalyseMessage(raw), {{0, u"Entfernt: Gr\u00fc\u00dfe\nzweite Zeile"}});
  // The only part is the message's own body, so the new fields go into the top header, with the
  // MIME-Version it lacked. The mbox line is kept, and the non-ASCII notice is written as base64.
  EXPECT_EQ(result.message,
            "From sender@example.com Mon Jan  1 00:00:00 2024\nSubject: x\nMIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
            "RW50ZmVybnQ6IEdyw7zDn2UNCnp3ZWl0ZSBaZWlsZQ==\n");
  const qvmail::ParsedMessage again = qvmail::AnalyseMessage(result.message);
  ASSERT_EQ(again.parts.size(), 1u);
  // The LF in the notice comes back as CRLF. The literal is split because the "e" would otherwise
  // be read as a further digit of \x9F.
  EXPECT_EQ(again.parts[0].content, "Entfernt: Gr\xC3\xBC\xC3\x9F" "e\r\nzweite Zeile");
}

TEST(Strip, PartsInsideAnAttachedMessageAndSeveralAtOnce) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: application/x-one\n\none\n"
      "--o\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; boundary=i\n\n"
      "--i\nContent-Type: application/x-two\n\ntwo\n--i--\n--o--\n";
  const qvmail::ParsedMessage parsed = qvmail::AnalyseMessage(raw);
  // Neither the multiparts nor the attached message counts as a part: the list holds the two
  // leaves, numbered through in message order.
  ASSERT_EQ(parsed.parts.size(), 2u);
  // The removals come out of order and name part 1 twice. The first notice for a part wins, and
  // the repeated one is dropped without being reported.
  const qvmail::StripResult result = qvmail::StripParts(raw, parsed, {{1, u"gone 2"}, {0, u"gone 1"}, {1, u"twice"}});
  EXPECT_TRUE(result.unstripped.empty());
  EXPECT_EQ(result.message,
            "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 7bit\n\ngone 1\n"
            "--o\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; boundary=i\n\n"
            "--i\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n\ngone 2\n--i--\n--o--\n");
}

TEST(Strip, PartsThatCannotBeLocatedAreLeftAndReported) {
  const qvmail::ParsedMessage parsed = qvmail::AnalyseMessage(kThreeParts);
  // Three parts exist, so index 7 names none; asked for twice, it is reported once.
  qvmail::StripResult result = qvmail::StripParts(kThreeParts, parsed, {{7, u"x"}, {7, u"x"}});
  EXPECT_EQ(result.message, kThreeParts);
  EXPECT_EQ(result.unstripped, std::vector<std::size_t>{7});

  const std::string garbage = "no header at all\n";
  const qvmail::ParsedMessage unstructured = qvmail::AnalyseMessage(garbage);
  // Without a header block there is no place to put the new fields, so the text comes back
  // unchanged and part 0 is reported.
  result = qvmail::StripParts(garbage, unstructured, {{0, u"x"}});
  EXPECT_EQ(result.message, garbage);
  EXPECT_EQ(result.unstripped, std::vector<std::size_t>{0});

  // Offsets that do not match the raw bytes (another message's analysis) are refused.
  const std::string other = "Subject: y\n\n" + kThreeParts;
  // The added "Subject: y\n\n" shifts all bytes by 12, so the offsets in `parsed` point into the
  // wrong text. Cutting there would destroy the message; instead both requested parts are
  // reported.
  result = qvmail::StripParts(other, parsed, {{1, u"x"}, {2, u"y"}});
  EXPECT_EQ(result.message, other);
  EXPECT_EQ(result.unstripped, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
