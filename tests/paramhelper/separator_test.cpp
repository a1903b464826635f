// The word-wise separator search against a plain scan, for every separator position in texts of
// every length around the eight- and four-unit steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "paramhelper/internal.h"

namespace {

using qv::paramhelper::FindLastSeparator;
using qv::paramhelper::FindSeparator;

TEST(SeparatorSearch, AgreesWithAPlainScan) {
  for (std::size_t length = 0; length <= 21; ++length) {
    // No separator, one at each position, and one at the first and last position together.
    for (std::size_t at = 0; at <= length + 1; ++at) {
      // Units next to the separator in value: a search that matches too widely shows.
      std::u16string text(length, u'\x5D');
      for (std::size_t i = 0; i < length; i += 2) text[i] = u'\x5B';
      if (at < length) text[at] = u'\\';
      if (at == length + 1 && length > 1) text.front() = text.back() = u'\\';
      const char16_t* begin = text.data();
      const char16_t* end = begin + length;
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      EXPECT_EQ(FindSeparator(begin, end), std::find(begin, end, u'\\'));
      const std::size_t last = text.rfind(u'\\');
      EXPECT_EQ(FindLastSeparator(begin, end), last == std::u16string::npos ? nullptr : begin + last);
    }
  }
}

}  // namespace
