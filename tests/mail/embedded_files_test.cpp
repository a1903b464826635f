// The uuencoded and yEnc files found in a text, as permissive mail readers decode them.
#include "mail/embedded_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvmail::EmbeddedFile;
using qvmail::EmbeddedFiles;
using qvmail::HoldsEncodedFile;

// "Cat\n" (4 bytes) uuencoded. In the yEnc rows, "=}" and "=@" are escapes (0x13 and 0xD6, whose
// encoded forms would be CR and NUL) and "+" is 0x01.
const std::string kUuCat = "$0V%T\"@``\n";

// Reduces the files found to name and content pairs, in the order EmbeddedFiles returns them, so
// that a whole result compares with a table row in one check.
std::vector<std::pair<std::string, std::string>> Files(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const EmbeddedFile& file : EmbeddedFiles(text)) out.emplace_back(file.name, file.content);
  return out;
}

// In kUuCat each character stands for its code less 32, and a backtick for 0. '$' gives the
// length, 36 - 32 = 4 bytes; "0V%T" gives 16, 54, 5, 52, whose 24 bits are "Cat"; the next group
// starts with the line feed, and its other two bytes lie beyond the length.
TEST(EmbeddedFiles, EachBlockDecodedWhereverItStands) {
  // yEnc subtracts 42 from each byte, and 64 more after '=': '}' is 125 - 64 - 42 = 19 (0x13), '@'
  // is 64 - 64 - 42 = -42, which wraps to 214 (0xD6), and '+' is 43 - 42 = 1.
  const std::string yenc_escaped = std::string("=ybegin line=128 size=3 name=y.bin\r\n") + "=}" +
                                   "=@" + "\x2b" + "\r\n=yend size=3\r\n";
  const struct {
    const char* label;
    std::string text;
    // Empty where the text is only prose; a file whose begin line has no name is still listed,
    // with an empty name.
    std::vector<std::pair<std::string, std::string>> files;
  } table[] = {
      {"uuencode after prose", "Hi,\n\nbegin 644 cat.txt\n" + kUuCat + "`\nend\nBye\n",
       {{"cat.txt", "Cat\n"}}},
      {"uuencode with CRLF and trimmed padding", "begin 600 c\r\n$0V%T\"@\r\n`\r\nend\r\n",
       {{"c", "Cat\n"}}},
      {"uuencode without its end line", "begin 644 cut.txt\n" + kUuCat, {{"cut.txt", "Cat\n"}}},
      {"yEnc with escapes and part lines",
       "=ybegin part=1 line=128 size=3 name=y.bin\n=ypart begin=1 end=3\n=}=@+\n=yend size=3\n",
       {{"y.bin", std::string("\x13\xD6\x01", 3)}}},
      {"yEnc with CRLF", yenc_escaped, {{"y.bin", std::string("\x13\xD6\x01", 3)}}},
      {"two files", "begin 644 a\n" + kUuCat + "end\n=ybegin size=1 name=b\n+\n=yend\n",
       {{"a", "Cat\n"}, {"b", std::string(1, '\x01')}}},
      {"begin lines as ripmime takes them",
       "BEGIN\t 7\n" + kUuCat + "end\nbegin 9999 n\n" + kUuCat + "end\nbegin 0100644 m\n" + kUuCat + "end\n",
       {{"", "Cat\n"}, {"n", "Cat\n"}, {"m", "Cat\n"}}},
      {"begin without a mode, or a long decimal one, is prose", "begin now\nbegin 12389 x\nbegin 12a x\nend\n", {}},
      {"begin inside a line is prose", "we begin 644 times\n", {}},
      {"uuencode with lone CR line endings", "begin 644 c\r" + kUuCat.substr(0, 8) + "\r`\rend\r",
       {{"c", "Cat\n"}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Files(row.text), row.files);
    // The yes-or-no question must agree with the full decoding on every row, the prose rows
    // included.
    EXPECT_EQ(HoldsEncodedFile(row.text), !row.files.empty());
  }
}

// Unlike EmbeddedFiles, this returns one content and no name, and it hands back the body unchanged
// when no begin line is accepted, so the caller gets the text rather than an empty result.
TEST(DecodeUuencodeBody, ReadsTheFirstFileAsPythonsEmailDoes) {
  const struct {
    const char* label;
    std::string body;
    std::string content;
  } table[] = {
      {"a whole file, prose before", "see below\n\nbegin 644 cat.txt\n" + kUuCat + "`\nend\nafter\n", "Cat\n"},
      {"any octal mode, no name", "begin 7\r\n" + kUuCat + "end\r\n", "Cat\n"},
      {"no end line, lone CRs", "begin 0644 c\r" + kUuCat.substr(0, 8) + "\r", "Cat\n"},
      {"only the first file", "begin 644 a\n" + kUuCat + "end\nbegin 644 b\n" + kUuCat + "end\n", "Cat\n"},
      {"a long mode that is not octal: the body as it is", "begin 12389 x\n" + kUuCat, "begin 12389 x\n" + kUuCat},
      {"no begin line: the body as it is", kUuCat, kUuCat},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(qvmail::DecodeUuencodeBody(row.body), row.content);
  }
}

}  // namespace
