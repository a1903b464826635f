// Builds message trees in the layout the subject filter reads, for filter and plug-in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tree_builder.h"

namespace qvtest {

inline std::u16string qv16(int32_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

struct Message {
  // Object statuses, one list per part; a part's ObjectCount is its list's size.
  std::vector<std::vector<int32_t>> parts;
  // The current part; by default the last one (equal to the part count).
  std::optional<int32_t> current_part;
  std::optional<std::u16string> subject = u"Hello";
  bool has_attributes = true;
};

// A message at its last part, with the subject "Hello".
inline Message MessageOf(std::vector<std::vector<int32_t>> parts) {
  Message message;
  message.parts = std::move(parts);
  return message;
}

inline void BuildMessage(Tree& tree, const Message& message) {
  const auto part_count = static_cast<int32_t>(message.parts.size());
  Node root = tree.root();
  root.Int(u"NumParts", part_count).Int(u"CurrentPart", message.current_part.value_or(part_count));
  for (int32_t p = 0; p < part_count; ++p) {
    const auto& statuses = message.parts[static_cast<std::size_t>(p)];
    Node av = root.AddNode(u"PART_ATTRIBUTE" + qv16(p + 1)).AddNode(u"AV_FILTER");
    av.Int(u"ObjectCount", static_cast<int32_t>(statuses.size()));
    for (std::size_t o = 0; o < statuses.size(); ++o) {
      av.AddNode(u"OBJECT" + qv16(static_cast<int32_t>(o + 1))).Int(u"ObjectStatus", statuses[o]);
    }
  }
  if (message.has_attributes) {
    Node attributes = root.AddNode(u"MESSAGE_ATTRIBUTES");
    if (message.subject) attributes.Str(u"SUBJECT", *message.subject);
  }
}

}  // namespace qvtest
