// A JSON document read into a small tree whose every item remembers where it starts in the
// text, so that checks made after parsing can still name a line and column.
//
// The text is parsed by nlohmann-json's SAX parser (strict: one value, nothing after it). The
// reader refuses what a parameter tree cannot hold before any checks of meaning are made:
// a top level that is not an object, duplicate names in one object, a number that is not an
// integer or lies outside 64 bits, a string or name with U+0000 in it, and objects and arrays
// nested deeper than kMaxNesting levels. Invalid UTF-8 is refused by the parser itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvhost {

// How deep objects and arrays may nest, the top-level object being level 1. A message tree is a
// few levels deep; the bound keeps every recursive walk of a tree (building it, writing it,
// dumping it) far from the stack's end. The tree file's writer keeps to it as well.
inline constexpr std::size_t kMaxNesting = 200;

// A refused document: `offset` is the byte at which the fault was found (its item's first byte
// for faults of meaning); `message` is one line without a position.
struct JsonFault {
  std::size_t offset = 0;
  std::string message;
};

struct JsonItem {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kString, kObject, kArray };

  Kind kind = Kind::kNull;
  std::size_t offset = 0;  // first byte of the item in the text
  bool boolean = false;
  int64_t signed_number = 0;     // kSigned: the parser gives negative integers here
  uint64_t unsigned_number = 0;  // kUnsigned: and non-negative ones here
  std::string text;              // kString, UTF-8
  std::vector<std::pair<std::string, JsonItem>> members;  // kObject, in document order
  std::vector<std::size_t> member_offsets;                 // kObject: where each name starts
  std::vector<JsonItem> elements;                          // kArray
};

// Parses `text` into `root` (a kObject item). Returns false with `fault` filled when the text is
// refused; `root` is then unspecified.
bool ParseJsonDocument(std::string_view text, JsonItem& root, JsonFault& fault);

// The 1-based line and column (counted in characters, not bytes) of byte `offset` of `text`;
// an offset at or past the end names the position just after the last character.
std::pair<std::size_t, std::size_t> LineAndColumn(std::string_view text, std::size_t offset);

}  // namespace qvhost
