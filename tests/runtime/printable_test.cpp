// qv::Printable: one log line whatever a name holds.
#include <gtest/gtest.h>

#include <string>

#include "runtime/printable.h"

namespace {

// The letter escapes \n, \r and \t stand for their characters, and other refused bytes become \x
// with two lowercase hex digits, one escape per byte. A backslash in the name is doubled, so a
// name that holds a backslash and an n cannot look like an escaped line break.
TEST(PrintableTest, ControlCharactersAndBadBytesAreEscaped) {
  // Both fields are std::string because one name holds a zero byte: built with its length of 5, it
  // keeps the x after the zero, where a plain C string would end after "nul".
  const struct {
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
      // Characters that turn or hide the rest of a line, as the escapes of their bytes.
      {"exe.\xe2\x80\xaegpj", "exe.\\xe2\\x80\\xaegpj"},        // U+202E
      {"i\xe2\x81\xa6so\xe2\x81\xa9", "i\\xe2\\x81\\xa6so\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"zw\xe2\x80\x8bsp", "zw\\xe2\\x80\\x8bsp"},              // U+200B
      {"bom\xef\xbb\xbf", "bom\\xef\\xbb\\xbf"},                // U+FEFF
      {"tag\xf3\xa0\x80\x81", "tag\\xf3\\xa0\\x80\\x81"},    // U+E0001
      {"sep\xe2\x80\xa8", "sep\\xe2\\x80\\xa8"},                // U+2028
      {"dash\xe2\x80\x94", "dash\xe2\x80\x94"},                   // U+2014 is shown
  };
  for (const auto& c : cases) EXPECT_EQ(qv::Printable(c.name), c.shown) << c.shown;
}

// Unlike Printable, PrintableLine leaves backslashes as they are, since the values in a line may
// be escaped already. Doubling them again would turn a\nb, written with a backslash, into a\\nb;
// only the raw line break and the direction mark are escaped here.
TEST(PrintableTest, ALineKeepsTheEscapesOfItsValuesAndStillBreaksNowhere) {
  EXPECT_EQ(qv::PrintableLine("from=a\\nb\n\xe2\x80\xae"), "from=a\\nb\\n\\xe2\\x80\\xae");
  const std::string value = "x\"\n\\";
  EXPECT_EQ(qv::PrintableLine(qv::LogValue(value)), qv::LogValue(value));
}

// An empty value, a space, an equals sign or a quote puts the value in quotes, with quotes and
// backslashes inside escaped. An escaped line break alone needs none.
TEST(PrintableTest, ALogValueNeverReadsAsMoreThanOneField) {
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {"<a@example.net>", "<a@example.net>"},
      {"Heuristics.Encrypted.Zip", "Heuristics.Encrypted.Zip"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"<\"x verdict=clean action=accept\"@evil>", "\"<\\\"x verdict=clean action=accept\\\"@evil>\""},
      {"<\"x\"@evil>", "\"<\\\"x\\\"@evil>\""},
      {"end\\\"", "\"end\\\\\\\"\""},  // a backslash before a quote stays apart from it
      {"line\nbreak", "line\\nbreak"},
      {"\xe2\x80\xae", "\\xe2\\x80\\xae"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::LogValue(c.value), c.shown) << c.shown;
}

}  // namespace
