/*
 * Flattens a parameter tree into a list of entries and judges one filter call by comparing the
 * list taken before it with the one taken after. TakeSnapshot starts a recursion in which AddNode
 * and AddValue call each other, sharing one path that grows on the way down and shrinks on the way
 * back. CheckFilterOutcome then splits both lists into the subject, the changed flag and the rest.
 * It tests the result code, the rest, the subject and the flag in that order, and the first
 * failure decides the message.
 */
#include "qvhost/filter_outcome.h"

#include <algorithm>
#include <string_view>

#include "host/holder.h"
#include "runtime/wide.h"

namespace qvhost {
namespace {

constexpr const char16_t* kAttributes = u"MESSAGE_ATTRIBUTES";
constexpr const char16_t* kSubject = u"SUBJECT";
constexpr const char16_t* kChanged = u"ParametersChanged";
constexpr const char16_t* kVerdictTexts[] = {u"Message is infected",
                                             u"Message has a suspicious part",
                                             u"Message has been disinfected"};

// Widening char by char is enough because the digits and the minus sign are ASCII. The int64_t
// parameter takes int32_t and uint32_t values without loss.
std::u16string Decimal(int64_t number) {
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

void AddValue(std::vector<std::u16string>& path, QVPAR::ParamValue* value, TreeSnapshot& out);

void AddNode(std::vector<std::u16string>& path, QVPAR::ParamNode* node, TreeSnapshot& out) {
  QVPAR::NameList names;
  node->GetNames(names);
  for (const std::u16string& name : names) {
    qv::Holder<QVPAR::ParamValue> value;
    node->GetValue(name.c_str(), value.Out());
    // The path is shared by the whole walk, so each push needs its pop before the next name is
    // handled.
    path.push_back(name);
    AddValue(path, value.Get(), out);
    path.pop_back();
  }
}

void AddValue(std::vector<std::u16string>& path, QVPAR::ParamValue* value, TreeSnapshot& out) {
  TreeEntry entry;
  entry.path = path;
  entry.type = value->GetType();
  switch (entry.type) {
    case QVPAR::TypeString: {
      const char16_t* text = nullptr;
      value->GetValue(&text);
      // A string that reads as null keeps the empty text and so compares equal to an empty string.
      if (text != nullptr) entry.text = text;
      break;
    }
    // Booleans are read as numbers, which is why CheckFilterOutcome looks for the text "1".
    case QVPAR::TypeBool:
    case QVPAR::TypeInt: {
      int32_t number = 0;
      value->GetValue(&number);
      entry.text = Decimal(number);
      break;
    }
    case QVPAR::TypeInt64: {
      int64_t number = 0;
      value->GetValue(&number);
      entry.text = Decimal(number);
      break;
    }
    case QVPAR::TypeWord32: {
      uint32_t number = 0;
      value->GetValue(&number);
      entry.text = Decimal(number);
      break;
    }
    default:
      break;
  }
  // The entry goes in before its children, so a container precedes its contents. It is moved from
  // here, hence the kind is read back through out.back().
  out.push_back(std::move(entry));
  if (out.back().type == QVPAR::TypeNode) {
    QVPAR::ParamNode* node = nullptr;
    value->GetValue(&node);
    if (node != nullptr) AddNode(path, node, out);
  } else if (out.back().type == QVPAR::TypeArray) {
    auto* array = static_cast<QVPAR::ParamArray*>(value);
    const int32_t size = array->GetSize();
    for (int32_t index = 0; index < size; ++index) {
      qv::Holder<QVPAR::ParamValue> element;
      array->GetAt(index, element.Out());
      // Elements are named by index: the third element of an array A gets the path A, 2.
      path.push_back(Decimal(index));
      AddValue(path, element.Get(), out);
      path.pop_back();
    }
  }
}

// True for the value at MESSAGE_ATTRIBUTES\<name> and everything under it.
bool IsUnder(const TreeEntry& entry, const char16_t* name) {
  // The size test guards path[1]. It also leaves MESSAGE_ATTRIBUTES itself, a path of length 1,
  // among the values that must not change.
  return entry.path.size() >= 2 && entry.path[0] == kAttributes && entry.path[1] == name;
}

// The entries of `snapshot` at and under MESSAGE_ATTRIBUTES\<name>.
TreeSnapshot Select(const TreeSnapshot& snapshot, const char16_t* name) {
  // Order is kept, so when the value exists it is entry 0 and its contents follow it.
  TreeSnapshot selected;
  for (const TreeEntry& entry : snapshot) {
    if (IsUnder(entry, name)) selected.push_back(entry);
  }
  return selected;
}

TreeSnapshot WithoutFilterValues(const TreeSnapshot& snapshot) {
  TreeSnapshot rest;
  for (const TreeEntry& entry : snapshot) {
    if (!IsUnder(entry, kSubject) && !IsUnder(entry, kChanged)) rest.push_back(entry);
  }
  return rest;
}

std::string PathText(const std::vector<std::u16string>& path) {
  std::u16string text;
  for (const std::u16string& name : path) text.append(u"\\").append(name);
  return qv::ToUtf8(text);
}

// True when `subject` is "<" V ">:<" S ">" with V a verdict text and S `old_text` or empty.
bool IsRewritten(const std::u16string& subject, const std::u16string* old_text) {
  for (const char16_t* verdict : kVerdictTexts) {
    // With the old text "Hi" the first verdict accepts "<Message is infected>:<Hi>" and, for an
    // empty S, "<Message is infected>:<>".
    const std::u16string head = std::u16string(u"<") + verdict + u">:<";
    if (subject == head + u">") return true;
    if (old_text != nullptr && subject == head + *old_text + u">") return true;
  }
  return false;
}

}  // namespace

TreeSnapshot TakeSnapshot(QVPAR::ParamNode* root) {
  TreeSnapshot snapshot;
  std::vector<std::u16string> path;
  // The root gets no entry of its own, so an empty tree gives an empty snapshot.
  AddNode(path, root, snapshot);
  return snapshot;
}

std::string CheckFilterOutcome(const TreeSnapshot& before, const TreeSnapshot& after,
                               int32_t result) {
  if (result != 100 && result != 99) return "result " + std::to_string(result);

  const TreeSnapshot rest_before = WithoutFilterValues(before);
  const TreeSnapshot rest_after = WithoutFilterValues(after);
  if (rest_before != rest_after) {
    const auto mismatch = std::mismatch(rest_before.begin(), rest_before.end(),
                                        rest_after.begin(), rest_after.end());
    // The lists differ, so at most one iterator is at its end. When the only difference is a value
    // added at the tail, the first list runs out and the second one names the place.
    const TreeEntry& where = mismatch.first != rest_before.end() ? *mismatch.first
                                                                  : *mismatch.second;
    return "the tree changed at " + PathText(where.path);
  }

  const TreeSnapshot subject_before = Select(before, kSubject);
  const TreeSnapshot subject_after = Select(after, kSubject);
  // A subject that has the rewritten form now, whether this call wrote it or it came so.
  bool rewritten = false;
  if (subject_after.size() == 1 && subject_after[0].type == QVPAR::TypeString) {
    // If the old subject was missing or not a string, null is passed and only the form with an
    // empty S counts.
    const bool old_is_string =
        subject_before.size() == 1 && subject_before[0].type == QVPAR::TypeString;
    rewritten = IsRewritten(subject_after[0].text, old_is_string ? &subject_before[0].text : nullptr);
  }
  if (subject_before != subject_after && !rewritten) {
    return subject_after.empty()
               ? std::string("SUBJECT was removed")
               : "SUBJECT became \"" + qv::ToUtf8(subject_after[0].text) + "\"";
  }

  const TreeSnapshot changed_before = Select(before, kChanged);
  const TreeSnapshot changed_after = Select(after, kChanged);
  if (changed_before != changed_after) {
    // This also refuses a flag that was removed, since the selection is then empty. A flag left as
    // it was is not examined, whatever its value.
    if (changed_after.size() != 1 || changed_after[0].type != QVPAR::TypeBool ||
        changed_after[0].text != u"1") {
      return "ParametersChanged became something other than true";
    }
    // An unchanged subject can satisfy this: "<Message is infected>:<>" before and after still has
    // the rewritten form.
    if (!rewritten) return "ParametersChanged became true without SUBJECT being written";
  }
  return std::string();
}

}  // namespace qvhost
