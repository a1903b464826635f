// The decodings outside readers make of malformed quoted-printable, as each was measured to
// decode it (tests/readings/decoding_survey.py), and which of them are read besides qvmail's own.
#include "mail/reader_decodings.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/quoted_printable.h"

namespace {

using qvmail::BodyEncoding;
using qvmail::ReaderDecodings;

TEST(ReaderDecodings, QuotedPrintableAsEachReaderDecodesIt) {
  const struct {
    const char* label;
    std::string encoded;
    // Literals such as "\xf4" "1y" are split because a hex escape would otherwise take the
    // following hex digit too.
    std::string python, munpack, ripmime;
  } table[] = {
      {"an escaped '=' before an escape", "x==41y", "x=41y", "x\xf4" "1y", "x=Ay"},
      {"a cut escape before an escape", "x=4=41y", "x=4Ay", "x\x7f" "41y", "x=4Ay"},
      {"a bad escape", "x=G1y", "x=G1y", "x\xf1y", "x=G1y"},
      {"lower-case hex", "x=4a", "xJ", "xJ", "xJ"},
      {"blanks before an LF", "x= \n41y", "x= \n41y", "x\xff" "41y", "x41y"},
      {"a CRLF soft break", "a\r\nx=\r\n41y", "a\r\nx41y", "a\r\nx41y", "a\r\nx41y"},
      {"a CRLF soft break in LF lines", "a\nx=\r\n41y", "a\nx41y", "a\nx\xff" "41y", "a\nx41y"},
      {"two CRs", "x=\r\r41y", "x", "x\xff" "41y", "x41y"},
      {"a CR, then text and an LF", "x=\rz\n41y", "x41y", "x\xff\n41y", "xz\n41y"},
      {"an encoded CR", "x=0D41y", "x\r41y", "x41y", "x\r41y"},
      {"an LF and a CR", "x= \n\r41y", "x= \n\r41y", "x\xff\r41y", "x41y"},
      {"'=' at the end", "x=", "x", "x\xff", "x"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    // After '=' and a CR, Python drops everything through the next LF: "x=\rz\n41y" loses the z,
    // and "x=\r\r41y", with no LF, loses its whole rest.
    EXPECT_EQ(qvmail::DecodeQuotedPrintableAsPython(row.encoded), row.python);
    // The rows fit a bad hex digit counting as 0x7F, cut to a byte: "==4" gives 0x7F4, so 0xF4,
    // and "=4=" gives 0x40 | 0x7F, so 0x7F.
    EXPECT_EQ(qvmail::DecodeQuotedPrintableAsMunpack(row.encoded), row.munpack);
    EXPECT_EQ(qvmail::DecodeQuotedPrintableAsRipmime(row.encoded), row.ripmime);
  }
}

// Only the decodings that differ from qvmail's own, and from one another, are read.
TEST(ReaderDecodings, OnlyThoseThatDifferFromTheOwnDecoding) {
  const auto of = [](const std::string& body) {
    return ReaderDecodings(BodyEncoding::kQuotedPrintable, body, qvmail::DecodeQuotedPrintable(body));
  };
  EXPECT_TRUE(of("plain=3D text=\r\nwith soft breaks=\nand =C3=A9\n").empty());
  // ripmime's "x=Ay" is missing here because it equals qvmail's own result; the other two differ
  // from it and from each other.
  const auto both = of("x==41y");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].readers, "Python's email");
  EXPECT_EQ(both[0].content, "x=41y");
  EXPECT_EQ(both[1].readers, "munpack");
  // Only munpack drops the encoded CR, so the one entry left is "x41y" against "x\r41y".
  const auto cr = of("x=0D41y");
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].readers, "munpack");
  // Other encodings give no entries, even though the own decoding passed here is empty.
  EXPECT_TRUE(ReaderDecodings(BodyEncoding::kBase64, "x==41y", "").empty());
}

// In a message read every way anyway, munpack's reading of CRLF lines as they stand is read too,
// once, where it differs.
TEST(ReaderDecodings, MunpackOnCrlfLinesAsTheyStandInAMessageInDoubt) {
  const std::string body = "a\r\nx=\r\n41y";
  // With false, the CR and LF after '=' are taken as two bad digits and become 0xFF; by default
  // the same body has a soft break there.
  EXPECT_EQ(qvmail::DecodeQuotedPrintableAsMunpack(body, false), "a\r\nx\xff" "41y");
  auto decodings = ReaderDecodings(BodyEncoding::kQuotedPrintable, body, qvmail::DecodeQuotedPrintable(body));
  EXPECT_TRUE(decodings.empty());
  qvmail::AddInDoubtDecodings(BodyEncoding::kQuotedPrintable, body, qvmail::DecodeQuotedPrintable(body), decodings);
  ASSERT_EQ(decodings.size(), 1u);
  EXPECT_EQ(decodings[0].readers, "munpack (CRLF lines as they stand)");
  // The list passed in is also checked for duplicates, so repeating the call adds nothing.
  qvmail::AddInDoubtDecodings(BodyEncoding::kQuotedPrintable, body, qvmail::DecodeQuotedPrintable(body), decodings);
  EXPECT_EQ(decodings.size(), 1u);
  std::vector<qvmail::ReaderDecoding> none;
  // With LF line ends there is no CR to read differently, so the reading matches the own decoding
  // and is not added.
  qvmail::AddInDoubtDecodings(BodyEncoding::kQuotedPrintable, "a\nx=\n41y", "a\nx41y", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
