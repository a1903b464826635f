// What the subject filter may leave behind: a check of a tree after one call against the same
// tree before it, whatever failed on the way.
//
// The filter may change two values and nothing else: MESSAGE_ATTRIBUTES\SUBJECT, which is
// either left as it was or becomes the string "<" V ">:<" S ">" (V a verdict text, S the old
// subject's text or the empty string, as a subject read that failed reads), and
// MESSAGE_ATTRIBUTES\ParametersChanged, which may become the boolean true only alongside such a
// subject. Its result is 100 or 99.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/qvpar.h"

namespace qvhost {

// One value of a tree: the names (array indexes in decimal) from the root down to it, its kind,
// and its content as text (a string's text, a number in decimal, empty for containers).
struct TreeEntry {
  std::vector<std::u16string> path;
  int32_t type = 0;
  std::u16string text;
  bool operator==(const TreeEntry& other) const {
    return path == other.path && type == other.type && text == other.text;
  }
};

// Every value of a tree, depth first, each node in its name order and each array in index
// order.
using TreeSnapshot = std::vector<TreeEntry>;

// Reads the tree under `root` (borrowed) through the host interfaces. Every read is a counted
// host call: take snapshots with no fault armed. Host failures pass through.
TreeSnapshot TakeSnapshot(QVPAR::ParamNode* root);

// Empty when `after` and `result` are an outcome the filter may give for a tree that was
// `before`; otherwise one line saying what went wrong.
std::string CheckFilterOutcome(const TreeSnapshot& before, const TreeSnapshot& after,
                               int32_t result);

}  // namespace qvhost
