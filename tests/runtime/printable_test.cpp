// qv::Printable: one log line whatever a name holds.
#include <gtest/gtest.h>

#include <string>

#include "runtime/printable.h"

namespace {

// Checks that qv::Printable escapes control characters, backslashes and bytes that do not form
// valid UTF-8, while other UTF-8 text passes through unchanged.
TEST(PrintableTest, ControlCharactersAndBadBytesAreEscaped) {
  const struct {
    // A std::string rather than a character pointer, so that the last case can carry a NUL inside
    // its five bytes.
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain.eml", "plain.eml"},
      {"a\nqvmail: all messages done", "a\\nqvmail: all messages done"},
      {"cr\rtab\tbell\a", "cr\\rtab\\tbell\\x07"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7"},
      {"csi\xc2\x9b[2J", "csi\\xc2\\x9b[2J"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::Printable(c.name), c.shown) << c.shown;
}

}  // namespace
