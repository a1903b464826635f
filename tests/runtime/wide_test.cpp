// The platform runtime's wide-character functions and UTF-8 conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/wide.h"

namespace {

// Blanks are skipped, one sign is taken, then ASCII digits are read up to the first other
// character. Without a digit the result is 0, and a number out of range stops at the nearest limit
// of int32_t instead of wrapping.
TEST(WideToInt, ReadsLikeTheRuntime) {
  struct Case {
    std::u16string text;
    int32_t expected;
  };
  // In "+-1" the second sign ends the number before any digit, so it gives 0. Leading zeros do not
  // count towards overflow: the last case is longer than any int32_t and still gives 12.
  const Case cases[] = {
      {u"0", 0},
      {u"42", 42},
      {u"  \t\n\v\f\r7", 7},
      {u"+5", 5},
      {u"-12", -12},
      {u"3rd", 3},
      {u"12 34", 12},
      {u"x", 0},
      {u"x1", 0},
      {u"", 0},
      {u"   ", 0},
      {u"-", 0},
      {u"+-1", 0},
      {u" - 1", 0},
      {u"007", 7},
      {u"\u00a01", 0},       // no-break space is no blank
      {u"\uff11", 0},        // full-width digit is no digit
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", INT32_MIN},
      {u"-99999999999999999999999", INT32_MIN},
      {u"00000000000000000000012", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::WideToInt(c.text), c.expected) << qv::ToUtf8(c.text);
  }
}

TEST(WideToInt, StopsAtTheViewsEnd) {
  // The unit just after the view is the digit 4, so code that read on to a terminator or a
  // non-digit would give 123456 instead of 123.
  const std::u16string text = u"123456";
  EXPECT_EQ(qv::WideToInt(std::u16string_view(text).substr(0, 3)), 123);
}

// Just the sign of the result is checked, not its size. Where one text is the start of the other,
// the shorter sorts first.
TEST(WideCompare, OrdersByUnsignedCodeUnits) {
  EXPECT_EQ(qv::WideCompare(u"CHANGE_SUBJECT_FILTER", u"CHANGE_SUBJECT_FILTER"), 0);
  EXPECT_EQ(qv::WideCompare(u"", u""), 0);
  EXPECT_LT(qv::WideCompare(u"ABC", u"ABD"), 0);
  EXPECT_GT(qv::WideCompare(u"abc", u"ABC"), 0);
  EXPECT_LT(qv::WideCompare(u"AB", u"ABC"), 0);
  EXPECT_GT(qv::WideCompare(u"ABC", u"AB"), 0);
  // With signed 16-bit units U+FFFF would be -1 and sort below the letter a.
  EXPECT_GT(qv::WideCompare(u"\uffff", u"a"), 0);
  // Code units, not code points: a surrogate (0xD83D) sorts below U+E000.
  EXPECT_LT(qv::WideCompare(u"\U0001F600", u"\uE000"), 0);
}

// Each text sits in a heap block of its own exact size, so that a read past its terminator is
// caught by the address sanitizer.
TEST(WideEqualsLiteral, AgreesWithWideCompareAndStopsAtTheFirstDifference) {
  // The texts differ from the literal in length by one unit either way, in the last unit alone, in
  // case throughout, or from the first unit on; the first one is equal.
  const char16_t* const texts[] = {u"CHANGE_SUBJECT_FILTER", u"", u"C", u"CHANGE_SUBJECT_FILTE",
                                   u"CHANGE_SUBJECT_FILTEr", u"CHANGE_SUBJECT_FILTERS",
                                   u"change_subject_filter", u"X"};
  for (const char16_t* text : texts) {
    const std::u16string copy(text);
    // One unit more than the text, for the terminator: 22 units for the 21 of
    // CHANGE_SUBJECT_FILTER, and a single one for the empty text.
    auto block = std::make_unique<char16_t[]>(copy.size() + 1);
    std::copy(copy.begin(), copy.end(), block.get());
    block[copy.size()] = u'\0';
    EXPECT_EQ(qv::WideEqualsLiteral(block.get(), u"CHANGE_SUBJECT_FILTER"),
              qv::WideCompare(block.get(), u"CHANGE_SUBJECT_FILTER") == 0)
        << qv::ToUtf8(copy);
  }
  EXPECT_TRUE(qv::WideEqualsLiteral(u"", u""));
  EXPECT_FALSE(qv::WideEqualsLiteral(u"A", u""));
}

// Passes its arguments on as a va_list. The text starts with "<" so that each expectation also
// shows that AppendFormatV appends and does not replace. Arguments must have the exact types the
// directives read: int32_t for %d, a char16_t pointer for %s and %ls.
std::u16string Format(const char16_t* format, ...) {
  std::u16string out = u"<";
  va_list args;
  va_start(args, format);
  qv::AppendFormatV(out, format, args);
  va_end(args);
  return out;
}

TEST(WideFormat, HandlesItsDirectivesAndLeavesOthersAsTheyStand) {
  EXPECT_EQ(Format(u"%s|%ls", u"wide", u"long"), u"<wide|long");
  // The casts give the variadic call pointers of the type %s reads. A null string is written as
  // nothing, so only the brackets remain.
  EXPECT_EQ(Format(u"[%s][%ls]", static_cast<const char16_t*>(nullptr),
                   static_cast<const char16_t*>(nullptr)),
            u"<[][]");
  EXPECT_EQ(Format(u"%d %d %d %d", int32_t{0}, int32_t{-7}, INT32_MAX, INT32_MIN),
            u"<0 -7 2147483647 -2147483648");
  EXPECT_EQ(Format(u"100%%"), u"<100%");
  EXPECT_EQ(Format(u"%%d %%s"), u"<%d %s");
  // Unknown directives take no argument: the %d after them gets the first one.
  EXPECT_EQ(Format(u"%x %5d %ld %l %d", int32_t{9}), u"<%x %5d %ld %l 9");
  // A percent sign as the last unit has no directive after it; it is kept, and reading must stop
  // at the terminator.
  EXPECT_EQ(Format(u"tail %"), u"<tail %");
  EXPECT_EQ(Format(u"%s", u"%d %s"), u"<%d %s") << "arguments are never read as formats";
  // A null format appends nothing and leaves the text that was there.
  EXPECT_EQ(Format(nullptr), u"<");
}

TEST(WideFormat, AppendFormatAppends) {
  std::u16string out = u"a";
  qv::AppendFormat(out, u"%s%d", u"b", int32_t{1});
  qv::AppendFormat(out, u"!");
  EXPECT_EQ(out, u"ab1!");
}

// The capacity counts a terminator, so 6 leaves room for five units: PART\12 is cut to PART\,
// while 8 just holds its seven. The cut is made in the output, not in the format: a%%b gives a%b,
// and its first two units are a%.
TEST(WideFormat, BoundedCutsAtCapacityLessOne) {
  EXPECT_EQ(qv::FormatBounded(6, u"%s\\%d", u"PART", int32_t{12}), u"PART\\");
  EXPECT_EQ(qv::FormatBounded(8, u"%s\\%d", u"PART", int32_t{12}), u"PART\\12");
  EXPECT_EQ(qv::FormatBounded(100, u"%s\\%d", u"PART", int32_t{12}), u"PART\\12");
  EXPECT_EQ(qv::FormatBounded(1, u"abc"), u"");
  EXPECT_EQ(qv::FormatBounded(4, u"%d", int32_t{-12345}), u"-12");
  EXPECT_EQ(qv::FormatBounded(3, u"a%%b"), u"a%");
}

// Short bounds are formatted in a fixed buffer, long ones in the string: both cut the same way.
TEST(WideFormat, BoundedCutsTheSameOnEitherSideOfItsBuffer) {
  // Longer than each capacity in the loop, so every result is cut and the closing ">" never
  // appears; the expected text is therefore the start of "<" and the x's.
  const std::u16string long_text(1000, u'x');
  for (const std::size_t capacity : {std::size_t{250}, std::size_t{256}, std::size_t{257},
                                     std::size_t{258}, std::size_t{600}}) {
    const std::u16string made = qv::FormatBounded(capacity, u"<%s>", long_text.c_str());
    EXPECT_EQ(made, (u"<" + long_text).substr(0, capacity - 1)) << capacity;
  }
  // The 1002 units fit in 2000, so here the closing bracket is kept.
  EXPECT_EQ(qv::FormatBounded(2000, u"<%s>", long_text.c_str()), u"<" + long_text + u">");
}

// The old text goes even when the new one is shorter or, at a capacity of 1, empty.
TEST(WideFormat, BoundedToReplacesTheText) {
  std::u16string out = u"a much longer text that was there before";
  qv::FormatBoundedTo(out, 250, u"%s%d", u"OBJECT", int32_t{7});
  EXPECT_EQ(out, u"OBJECT7");
  qv::FormatBoundedTo(out, 4, u"%s%d", u"OBJECT", int32_t{7});
  EXPECT_EQ(out, u"OBJ");
  qv::FormatBoundedTo(out, 1, u"abc");
  EXPECT_EQ(out, u"");
}

// The bound covers the text already there as well as what is added. With abc and a bound of 6,
// five units may stand in all, so two of defgh are added.
TEST(WideFormat, AppendBoundedKeepsTheWholeWithinTheBound) {
  std::u16string out = u"PART1\\AV_FILTER\\OBJECT";
  qv::AppendFormatBounded(out, 250, u"%d\\%s", int32_t{12}, u"ObjectStatus");
  EXPECT_EQ(out, u"PART1\\AV_FILTER\\OBJECT12\\ObjectStatus");
  out = u"abc";
  qv::AppendFormatBounded(out, 6, u"%s", u"defgh");
  EXPECT_EQ(out, u"abcde");
  out = u"abcdef";
  qv::AppendFormatBounded(out, 4, u"%d", int32_t{1});
  EXPECT_EQ(out, u"abcdef") << "text already beyond the bound is left alone";
  // Past the stack buffer: the room is larger than any text on the stack side.
  out = u"x";
  // A bound of 280 allows 279 units; the x takes one, which leaves 278 of the 300 y's. At 1000 all
  // 301 units fit.
  const std::u16string long_text(300, u'y');
  qv::AppendFormatBounded(out, 280, u"%s", long_text.c_str());
  EXPECT_EQ(out, u"x" + std::u16string(278, u'y'));
  out = u"x";
  qv::AppendFormatBounded(out, 1000, u"%s", long_text.c_str());
  EXPECT_EQ(out, u"x" + long_text);
}

// The surrogate pair must come out as one four-byte sequence, not as two separately encoded
// halves.
TEST(WidePrintf, WritesUtf8ToStandardOutput) {
  testing::internal::CaptureStdout();
  qv::WidePrintf(u"%s=%d \u00e9\U0001F600\n", u"N", int32_t{3});
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "N=3 \xc3\xa9\xf0\x9f\x98\x80\n");
}

// Where wchar_t has two bytes a surrogate pair stays two units; where it is wider the pair is
// joined into 0x1F600. A half without its partner becomes U+FFFD on both.
TEST(ToWideChars, GivesThePlatformsWideCharacters) {
  const std::wstring text = qv::ToWideChars(u"a\u00e9\U0001F600\xD800z\xDC00");
  if (sizeof(wchar_t) == 2) {
    EXPECT_EQ(text, std::wstring({L'a', wchar_t(0xE9), wchar_t(0xD83D), wchar_t(0xDE00),
                                  wchar_t(0xFFFD), L'z', wchar_t(0xFFFD)}));
  } else {
    EXPECT_EQ(text, std::wstring({L'a', wchar_t(0xE9), static_cast<wchar_t>(0x1F600),
                                  wchar_t(0xFFFD), L'z', wchar_t(0xFFFD)}));
  }
  EXPECT_EQ(qv::ToWideChars(u""), L"");
}

// The text includes the first and last code points that need a surrogate pair, U+10000 and
// U+10FFFF. The first eight bytes are the six of "ASCII " and the two of the accented e.
TEST(Utf8, RoundTripsEveryPlane) {
  const std::u16string text = u"ASCII \u00e9 \u20ac \uffef \U00010000 \U0001F600 \U0010FFFF";
  const std::string bytes = qv::ToUtf8(text);
  EXPECT_EQ(bytes.substr(0, 8), "ASCII \xc3\xa9");
  EXPECT_NE(bytes.find("\xf0\x9f\x98\x80"), std::string::npos);
  EXPECT_EQ(qv::FromUtf8(bytes), text);
  EXPECT_EQ(qv::ToUtf8(u""), "");
  EXPECT_EQ(qv::FromUtf8(""), u"");
}

// A low half followed by a high one is no pair, so the reversed text gives two replacement
// characters, not one.
TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::u16string lone_high = {u'a', static_cast<char16_t>(0xD83D), u'b'};
  const std::u16string lone_low = {static_cast<char16_t>(0xDE00), u'c'};
  const std::u16string reversed = {static_cast<char16_t>(0xDE00), static_cast<char16_t>(0xD83D)};
  const std::u16string high_at_end = {u'x', static_cast<char16_t>(0xD83D)};
  // The literal is split before the b because a hex escape takes every hex digit after it; joined,
  // \xbdb would be read as one escape.
  EXPECT_EQ(qv::ToUtf8(lone_high), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(qv::ToUtf8(lone_low), "\xef\xbf\xbd" "c");
  EXPECT_EQ(qv::ToUtf8(reversed), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(qv::ToUtf8(high_at_end), "x\xef\xbf\xbd");
  EXPECT_EQ(qv::ToUtf8(u"ok \U0001F600"), "ok \xf0\x9f\x98\x80");
}

// The offset named is that of the first byte of the bad sequence, even when a later byte makes it
// bad: in F4 90 80 80 the second byte goes beyond the range, and the offset is 0.
TEST(Utf8, InvalidInputThrowsNamingTheOffset) {
  struct Case {
    std::string bytes;
    const char* offset;
  };
  const Case cases[] = {
      {"ab\xff", "offset 2"},              // never valid
      {"\xc3", "offset 0"},                // truncated sequence
      {"ok\xc0\xaf", "offset 2"},          // overlong
      {"x\xed\xa0\x80", "offset 1"},       // encoded surrogate
      {"\xf4\x90\x80\x80", "offset 0"},    // beyond U+10FFFF
      {"abc\x80", "offset 3"},             // stray continuation
  };
  for (const Case& c : cases) {
    // Caught by hand so that the message can be checked as well as the type.
    try {
      qv::FromUtf8(c.bytes);
      ADD_FAILURE() << "accepted " << c.offset;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.offset), std::string::npos) << e.what();
    }
  }
}

}  // namespace
