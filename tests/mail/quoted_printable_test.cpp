// The mail layer's one quoted-printable decoder, bodies and "Q" encoded words.
#include "mail/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvmail::DecodeQuotedPrintable;
using qvmail::QuotedPrintableForm;

// A '=' is dropped as a soft break when at most blanks separate it from a line end or the end of
// the input. Before anything else but two hex digits it stays as text, so "c= d" comes back
// unchanged.
TEST(DecodeQuotedPrintable, SoftBreaksAndEscapesAsLenientReadersRead) {
  const struct {
    const char* label;
    std::string encoded;
    std::string body;
  } table[] = {
      {"escapes in either case", "a=3Db=3dc=C3=A9", "a=b=c\xC3\xA9"},
      {"soft breaks LF and CRLF", "ab=\ncd=\r\nef", "abcdef"},
      {"soft break with blanks after it", "ab= \t\ncd", "abcd"},
      {"soft break with CRs after it", "ab=\r\r\ncd", "abcd"},
      {"soft break at a lone CR", "ab=\rcd", "abcd"},
      {"soft break at the end", "ab=  ", "ab"},
      {"bad escapes kept", "a=ZZb=4\nc= d", "a=ZZb=4\nc= d"},
      {"escape cut off", "ab=4", "ab=4"},
      {"hard breaks and trailing blanks kept", "a \r\nb\t\n", "a \r\nb\t\n"},
      {"underscore in a body", "a_b", "a_b"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(DecodeQuotedPrintable(row.encoded), row.body);
  }
  // In an encoded word '_' means a space while =5F yields a real underscore, so "_=5F_" gives " _
  // ". Replacing underscores after unescaping would lose that one.
  EXPECT_EQ(DecodeQuotedPrintable("caf=C3=A9_=5F_x=Z", QuotedPrintableForm::kEncodedWord),
            "caf\xC3\xA9 _ x=Z");
}

}  // namespace
