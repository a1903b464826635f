// The mail layer's one base64 decoder, on the bodies where readers part ways.
#include "mail/base64_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs DecodeBase64 over a table of irregular bodies and compares both the bytes and the
// lone-character flag. The rows fix when '=' matters: it is skipped until a group holds two
// characters, and one that completes a group of four ends the decoding, so "aGV=sbG8=" gives only
// "he".
TEST(DecodeBase64, DecodesAsFarAsTheMostLenientReader) {
  const struct {
    const char* label;
    std::string encoded;
    std::string bytes;
    // True when one character is left after the last full group: "aGVsbG8gd" is two groups, six
    // bytes, and a 'd' whose six bits cannot fill a byte.
    bool lone_character;
  } table[] = {
      {"lines and blanks", "aGVs\r\nbG8g\n d29y bGQ=\n", "hello world", false},
      {"bytes outside the alphabet", std::string("aGV\0s!\xff*bG8=", 12), "hello", false},
      {"padding line between halves", "aGVs\n==\nbG8=\n", "hello", false},
      {"'=' line between halves", "aGVs\n=\nbG8=\n", "hello", false},
      {"'==' mid-line on a group boundary", "aGVs==bG8=", "hello", false},
      {"'=' after one character of a group", "a=GVsbG8=", "hello", false},
      {"'=' after three characters ends the group", "aGV=sbG8=", "he", false},
      {"leading padding", "==aGVsbG8=", "hello", false},
      {"padding completing a group ends it", "aGk=aGVsbG8=", "hi", false},
      {"two pads apart complete a group", "aG=\n=aGVsbG8=", "h", false},
      {"unpadded last groups", "aGVsbG8", "hello", false},
      {"two-character last group", "aGVsbA", "hell", false},
      {"lone last character", "aGVsbG8gd", "hello ", true},
      {"nothing", "\r\n!!\n", "", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    const qvmail::Base64Decoding decoded = qvmail::DecodeBase64(row.encoded);
    EXPECT_EQ(decoded.bytes, row.bytes);
    EXPECT_EQ(decoded.lone_character, row.lone_character);
  }
}

}  // namespace
