/*
 * Builds parameter trees shaped like a mail message and works out a verdict from them in two ways.
 * The direct walk goes down each branch once and holds on to its nodes; the replay starts from the
 * root again for each object and adds factory and trace calls around the lookups. Both hand the
 * statuses to NextVerdict in the same order. The direct walk accepts missing or mistyped values,
 * while the replay checks no lookup and needs a complete tree such as BuildCleanMessage makes.
 */
#include "bench/walks.h"

#include <iterator>
#include <string>

#include "filter/subject_filter.h"
#include "host/qvtrace.h"

namespace qvbench {
namespace {

constexpr int32_t kCleanStatuses[] = {0, 4, 5, 6, 7};

// The integer under `name` in `node`, or `def` when it is absent or of another kind.
int32_t IntIn(QVPAR::ParamNode* node, const char16_t* name, int32_t def) {
  qv::Holder<QVPAR::ParamValue> value;
  if (!node->LookupValue(name, value.Out()) || value->GetType() != QVPAR::TypeInt) return def;
  int32_t content = 0;
  value->GetValue(&content);
  return content;
}

// The node under `name` in `node`, kept alive by `holder`; null when absent or no node.
QVPAR::ParamNode* NodeIn(QVPAR::ParamNode* node, const char16_t* name,
                         qv::Holder<QVPAR::ParamValue>& holder) {
  if (!node->LookupValue(name, holder.Out()) || holder->GetType() != QVPAR::TypeNode) {
    return nullptr;
  }
  QVPAR::ParamNode* child = nullptr;
  holder->GetValue(&child);
  return child;
}

// A name made of a fixed prefix and a number, rewritten in place for each number.
class NumberedName final {
 public:
  // The prefix may have at most 44 characters: an int64_t adds up to 19 digits, and text_ also
  // needs its closing zero.
  explicit NumberedName(const char16_t* prefix) {
    while (prefix[length_] != 0) {
      text_[length_] = prefix[length_];
      ++length_;
    }
  }
  // Takes numbers from 0 up. Digits come out last first, 305 as 5, 0, 3, and are copied back in
  // reverse. The closing zero hides what a longer number left: 1 after 100 reads as 1. The
  // returned pointer is into text_, so the next call changes what it shows.
  const char16_t* With(int64_t number) {
    char16_t digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char16_t>(u'0' + number % 10);
      number /= 10;
    } while (number > 0);
    std::size_t at = length_;
    while (count > 0) text_[at++] = digits[--count];
    text_[at] = 0;
    return text_;
  }

 private:
  char16_t text_[64] = {};
  std::size_t length_ = 0;
};

// The trace gate's question, as the filter asks it before each line it might write.
void AskTraceGate() {
  int32_t level = 0;
  QVSTD::IsTraceStarted(&level);
}

// The integer `name` of `node`, read as the getter reads it after its container path was
// resolved: GetValue by name, the container's holder let go, GetType, GetValue.
int32_t ReplayRead(QVPAR::ParamNode* node, const char16_t* name,
                   qv::Holder<QVPAR::ParamValue>& container) {
  qv::Holder<QVPAR::ParamValue> value;
  node->GetValue(name, value.Out());
  container.Reset();
  value->GetType();
  int32_t content = 0;
  value->GetValue(&content);
  return content;
}

// The node of a container value, as the lookup reads it: GetType, then GetValue.
QVPAR::ParamNode* ReplayNodeOf(QVPAR::ParamValue* value) {
  // The value must be a node: the type is asked for but not acted on, and the callers use the
  // pointer unchecked.
  value->GetType();
  QVPAR::ParamNode* node = nullptr;
  value->GetValue(&node);
  return node;
}

// One descent of the lookup into a node: a temporary helper's factory for as long as the next
// segment is looked up in it.
void ReplayDescend(QVPAR::ParamNode* node, const char16_t* name,
                   qv::Holder<QVPAR::ParamValue>& found) {
  qv::Holder<QVPAR::ValuesFactory> temporary;
  QVPAR_CreateValuesFactory(temporary.Out());
  node->LookupValue(name, found.Out());
}

}  // namespace

HostTree::HostTree() {
  QVPAR_CreateValuesFactory(factory_.Out());
  factory_->CreateNodeValue(root_value_.Out());
  // A plain pointer into the root value, which root_value_ has to keep for as long as the tree is
  // used.
  root_value_->GetValue(&root_node_);
}

void HostTree::AddInt(QVPAR::ParamNode* node, const std::u16string& name, int32_t value) {
  qv::Holder<QVPAR::ParamValue> made;
  factory_->CreateIntValue(made.Out());
  made->SetValue(value);
  // The result is not looked at, so callers give a name once per node; a second add under it is
  // refused.
  node->AddValue(name.c_str(), made.Get());
}

void HostTree::AddString(QVPAR::ParamNode* node, const std::u16string& name,
                         const std::u16string& text) {
  qv::Holder<QVPAR::ParamValue> made;
  factory_->CreateStringValue(made.Out());
  made->SetValue(text.c_str());
  node->AddValue(name.c_str(), made.Get());
}

void HostTree::AddBool(QVPAR::ParamNode* node, const std::u16string& name, bool value) {
  qv::Holder<QVPAR::ParamValue> made;
  factory_->CreateBoolValue(made.Out());
  made->SetValue(static_cast<int32_t>(value ? 1 : 0));
  node->AddValue(name.c_str(), made.Get());
}

QVPAR::ParamNode* HostTree::AddNode(QVPAR::ParamNode* node, const std::u16string& name) {
  qv::Holder<QVPAR::ParamValue> made;
  factory_->CreateNodeValue(made.Out());
  node->AddValue(name.c_str(), made.Get());
  QVPAR::ParamNode* child = nullptr;
  made->GetValue(&child);
  return child;
}

std::u16string Numbered(const char16_t* prefix, int64_t number) {
  const std::string digits = std::to_string(number);
  // Must spell names as NumberedName does, or the walks would not find what the builder added.
  return std::u16string(prefix) + std::u16string(digits.begin(), digits.end());
}

void BuildCleanMessage(HostTree& tree, int32_t parts, int32_t objects) {
  QVPAR::ParamNode* root = tree.root();
  tree.AddInt(root, u"NumParts", parts);
  // Equal to NumParts, since both walks return 4 at once when the two differ.
  tree.AddInt(root, u"CurrentPart", parts);
  // Runs on across parts: two parts of three objects would get 0, 4, 5 and then 6, 7, 0.
  std::size_t next_status = 0;
  for (int32_t p = 1; p <= parts; ++p) {
    QVPAR::ParamNode* av = tree.AddNode(tree.AddNode(root, Numbered(u"PART_ATTRIBUTE", p)),
                                        u"AV_FILTER");
    tree.AddInt(av, u"ObjectCount", objects);
    for (int32_t o = 1; o <= objects; ++o) {
      QVPAR::ParamNode* object = tree.AddNode(av, Numbered(u"OBJECT", o));
      tree.AddInt(object, u"ObjectStatus", kCleanStatuses[next_status]);
      next_status = (next_status + 1) % std::size(kCleanStatuses);
    }
  }
  QVPAR::ParamNode* attributes = tree.AddNode(root, u"MESSAGE_ATTRIBUTES");
  tree.AddString(attributes, u"SUBJECT", u"Hello");
}

int32_t DirectWalkVerdict(QVPAR::ParamNode* root) {
  int32_t verdict = 4;
  const int32_t parts = IntIn(root, u"NumParts", 0);
  if (parts != IntIn(root, u"CurrentPart", 0)) return verdict;
  NumberedName part_name(u"PART_ATTRIBUTE");
  NumberedName object_name(u"OBJECT");
  // A 64-bit counter can step past the largest int32_t count, so the loop ends even then; a count
  // of 0 or less skips it.
  for (int64_t p = 1; p <= parts; ++p) {
    qv::Holder<QVPAR::ParamValue> part;
    qv::Holder<QVPAR::ParamValue> av;
    QVPAR::ParamNode* part_node = NodeIn(root, part_name.With(p), part);
    QVPAR::ParamNode* av_node = part_node != nullptr ? NodeIn(part_node, u"AV_FILTER", av) : nullptr;
    if (av_node == nullptr) continue;
    const int32_t objects = IntIn(av_node, u"ObjectCount", 0);
    for (int64_t o = 1; o <= objects; ++o) {
      qv::Holder<QVPAR::ParamValue> object;
      QVPAR::ParamNode* object_node = NodeIn(av_node, object_name.With(o), object);
      // A missing object, or one without an integer status, counts as 4.
      verdict = NextVerdict(
          verdict, object_node != nullptr ? IntIn(object_node, u"ObjectStatus", 4) : 4);
    }
  }
  return verdict;
}

int32_t ReplayVerdict(QVPAR::ParamNode* root) {
  AskTraceGate();  // "This is Subject Plug-in"
  qv::Holder<QVPAR::ValuesFactory> helper_factory;
  QVPAR_CreateValuesFactory(helper_factory.Out());
  qv::Holder<QVPAR::ParamValue> none;
  const int32_t parts = ReplayRead(root, u"NumParts", none);
  const int32_t current = ReplayRead(root, u"CurrentPart", none);
  int32_t verdict = kVerdictNothing;
  if (parts != current) return verdict;
  AskTraceGate();  // "Starting analysis"
  AskTraceGate();  // "Total parts"
  NumberedName part_name(u"PART_ATTRIBUTE");
  NumberedName object_name(u"OBJECT");
  for (int64_t p = 1; p <= parts; ++p) {
    const char16_t* part = part_name.With(p);
    int32_t objects = 0;
    {
      // PART\AV_FILTER\ObjectCount
      qv::Holder<QVPAR::ParamValue> part_value;
      root->LookupValue(part, part_value.Out());
      QVPAR::ParamNode* part_node = ReplayNodeOf(part_value.Get());
      qv::Holder<QVPAR::ParamValue> av;
      ReplayDescend(part_node, u"AV_FILTER", av);
      part_value.Reset();
      // av is both the source of the node and the container to let go. The node pointer is taken
      // before the call, and ReplayRead releases av only after it has fetched ObjectCount.
      objects = ReplayRead(ReplayNodeOf(av.Get()), u"ObjectCount", av);
    }
    AskTraceGate();  // "Total objects"
    for (int64_t o = 1; o <= objects; ++o) {
      // PART\AV_FILTER\OBJECT\ObjectStatus
      qv::Holder<QVPAR::ParamValue> part_value;
      // The path is resolved from the root for each object: with 100 parts of 100 objects this
      // lookup runs 10,000 times, where the direct walk looks up a part 100 times.
      root->LookupValue(part, part_value.Out());
      QVPAR::ParamNode* part_node = ReplayNodeOf(part_value.Get());
      qv::Holder<QVPAR::ParamValue> object;
      {
        // This factory and av stay alive through the inner descent, which makes a second factory;
        // both go at the closing brace, and object outlives them.
        qv::Holder<QVPAR::ValuesFactory> temporary;
        QVPAR_CreateValuesFactory(temporary.Out());
        qv::Holder<QVPAR::ParamValue> av;
        part_node->LookupValue(u"AV_FILTER", av.Out());
        ReplayDescend(ReplayNodeOf(av.Get()), object_name.With(o), object);
      }
      part_value.Reset();
      const int32_t status = ReplayRead(ReplayNodeOf(object.Get()), u"ObjectStatus", object);
      // Gate calls come to 3, plus one per part and one per object: 21 for 3 parts of 5.
      AskTraceGate();  // "ObjectStatus: %d"
      verdict = NextVerdict(verdict, status);
    }
  }
  return verdict;
}

}  // namespace qvbench
