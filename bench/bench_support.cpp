#include "bench/bench_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>
#include <string>

#include "filter/subject_filter.h"
#include "standin/standin_control.h"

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
  explicit NumberedName(const char16_t* prefix) {
    while (prefix[length_] != 0) {
      text_[length_] = prefix[length_];
      ++length_;
    }
  }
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

}  // namespace

void InstallDiscardingSinks() {
  standin::SetTraceSink(
      [](int32_t, const std::u16string&, const std::u16string&) {});
  standin::SetFailureSink(
      [](int32_t, QVERR::Error*, const std::u16string&, const std::string&, int32_t) {});
  SetTracing(false);
}

void SetTracing(bool on) {
  standin::TraceState state;
  state.started = on;
  state.level = on ? 3 : 0;
  standin::SetTraceState(state);
}

HostTree::HostTree() {
  QVPAR_CreateValuesFactory(factory_.Out());
  factory_->CreateNodeValue(root_value_.Out());
  root_value_->GetValue(&root_node_);
}

void HostTree::AddInt(QVPAR::ParamNode* node, const std::u16string& name, int32_t value) {
  qv::Holder<QVPAR::ParamValue> made;
  factory_->CreateIntValue(made.Out());
  made->SetValue(value);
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
  return std::u16string(prefix) + std::u16string(digits.begin(), digits.end());
}

void BuildCleanMessage(HostTree& tree, int32_t parts, int32_t objects) {
  QVPAR::ParamNode* root = tree.root();
  tree.AddInt(root, u"NumParts", parts);
  tree.AddInt(root, u"CurrentPart", parts);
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
      verdict = NextVerdict(
          verdict, object_node != nullptr ? IntIn(object_node, u"ObjectStatus", 4) : 4);
    }
  }
  return verdict;
}

CallEntry PluginCallEntry() {
  static const CallEntry entry = [] {
    std::string self(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string path = self.substr(0, self.rfind('/') + 1) + "libsubject_plugin.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(path + ": " + dlerror());
    void* symbol = dlsym(handle, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45");
    if (symbol == nullptr) throw std::runtime_error(path + ": no call entry");
    return reinterpret_cast<CallEntry>(symbol);
  }();
  return entry;
}

}  // namespace qvbench
