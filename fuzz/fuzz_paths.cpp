// Path operations of the parameter module on a fixed tree. The input is a list of operations:
// each chooses what to call (a getter, a setter, PutValue, insertion, enumeration, a lookup,
// or arming a fault), a path built from the tree's names or from raw text, a kind and a value.
//
// Checks, beyond sanitizers: the getters never throw; a value that a setter stored with no fault
// armed reads back through its getter; nothing is alive once the input is done.
//
// With the environment variable QV_FUZZ_STRICT=1 the stand-in host runs in strict mode
// (standin_control.h): an array element never stored is then a new value that the array does
// not keep, so the sanitizers check that every walk holds what it passes through.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/holder.h"
#include "host/qverr.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace {

// The names of the fixed tree, and texts that read as indexes, inside and outside its arrays.
const char* const kSegments[] = {
    "",     "A",    "B",    "V",    "S",  "E",          "R",       "X",          "NumParts",
    "Name", "Flag", "Big",  "Word", "MESSAGE_ATTRIBUTES",    "SUBJECT", "Missing", "0",
    "1",    "2",    "3",    "-1",   " 1", "+2",         "2147483648", "99999999999", "1x"};

// root: NumParts int 2, Name "x", Flag true, Big int64 -5, Word word32 7, "" int 9,
//   A {B {V int 1, S "s"}, E [2 unset]}, R [{X int 3}, int 5, ["t"]],
//   MESSAGE_ATTRIBUTES {SUBJECT "Hello"}
void BuildTree(QVPAR::ValuesFactory* factory, QVPAR::ParamNode* root) {
  auto add = [&](QVPAR::ParamNode* node, const char16_t* name, auto create, auto content) {
    qv::Holder<QVPAR::ParamValue> value;
    (factory->*create)(value.Out());
    value->SetValue(content);
    node->AddValue(name, value.Get());
  };
  auto add_node = [&](QVPAR::ParamNode* node, const char16_t* name) {
    qv::Holder<QVPAR::ParamValue> value;
    factory->CreateNodeValue(value.Out());
    node->AddValue(name, value.Get());
    QVPAR::ParamNode* child = nullptr;
    value->GetValue(&child);
    return child;
  };
  auto add_array = [&](auto store, int32_t size) {
    qv::Holder<QVPAR::ParamArray> array;
    factory->CreateArrayValue(array.Out());
    array->SetSize(size);
    store(array.Get());
    return array.Get();  // borrowed: the container holds it
  };
  using F = QVPAR::ValuesFactory;
  add(root, u"NumParts", &F::CreateIntValue, int32_t{2});
  add(root, u"Name", &F::CreateStringValue, u"x");
  add(root, u"Flag", &F::CreateBoolValue, int32_t{1});
  add(root, u"Big", &F::CreateInt64Value, int64_t{-5});
  add(root, u"Word", &F::CreateWord32Value, uint32_t{7});
  add(root, u"", &F::CreateIntValue, int32_t{9});
  QVPAR::ParamNode* a = add_node(root, u"A");
  QVPAR::ParamNode* b = add_node(a, u"B");
  add(b, u"V", &F::CreateIntValue, int32_t{1});
  add(b, u"S", &F::CreateStringValue, u"s");
  add_array([&](QVPAR::ParamArray* array) { a->AddValue(u"E", array); }, 2);
  QVPAR::ParamArray* r = add_array([&](QVPAR::ParamArray* array) { root->AddValue(u"R", array); }, 3);
  {
    qv::Holder<QVPAR::ParamValue> element;
    factory->CreateNodeValue(element.Out());
    r->SetAt(0, element.Get());
    QVPAR::ParamNode* node = nullptr;
    element->GetValue(&node);
    add(node, u"X", &F::CreateIntValue, int32_t{3});
    factory->CreateIntValue(element.Out());
    element->SetValue(int32_t{5});
    r->SetAt(1, element.Get());
    qv::Holder<QVPAR::ParamArray> inner;
    factory->CreateArrayValue(inner.Out());
    inner->SetSize(1);
    factory->CreateStringValue(element.Out());
    element->SetValue(u"t");
    inner->SetAt(0, element.Get());
    r->SetAt(2, inner.Get());
  }
  QVPAR::ParamNode* attributes = add_node(root, u"MESSAGE_ATTRIBUTES");
  add(attributes, u"SUBJECT", &F::CreateStringValue, u"Hello");
}

std::u16string ConsumePath(FuzzedDataProvider& input) {
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return qvfuzz::ConsumeWide(input, 24);
  std::u16string path;
  if (input.ConsumeBool()) path.push_back(u'\\');
  const int segments = input.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < segments; ++i) {
    if (i > 0) path.push_back(u'\\');
    path += qvfuzz::Ascii(input.PickValueInArray(kSegments));
  }
  return path;
}

std::u16string UpToNull(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

// What an enumeration callback does at one of its visits.
struct EnumPlan {
  ParamHelper* helper = nullptr;
  int32_t visits = 0;
  int32_t act_at = 0;  // the visit (1-based) at which `action` happens; 0 never
  int action = 0;      // 0 host error, 1 standard exception, 2 replace A\B, 3 resize R
  int32_t size = 0;
};

void OnValue(intptr_t context, const std::u16string& /*name*/, QVPAR::ParamValue* value) {
  auto& plan = *reinterpret_cast<EnumPlan*>(context);
  value->AddRef();
  value->Release();
  if (++plan.visits != plan.act_at) return;
  switch (plan.action) {
    case 0: {
      QVERR::Error* error = nullptr;
      QVERR_CreateError(&error, u"FUZZ", 1, __FILE__, __LINE__, u"from the callback");
      throw error;
    }
    case 1:
      throw std::runtime_error("from the callback");
    case 2:
      plan.helper->SetIntValue(u"A\\B", 4, true);
      return;
    default: {
      QVPAR::ParamNode* node = nullptr;
      QVPAR::ParamArray* array = nullptr;
      if (!plan.helper->FindContainer(u"R", &node, &array)) array->SetSize(plan.size);
      return;
    }
  }
}

// Runs one operation; `checked` is false while a fault is armed, when a stored value need not
// read back.
// `operation` is set to the operation's number before it runs.
void RunOperation(FuzzedDataProvider& input, ParamHelper& helper, bool& checked, int& operation) {
  operation = input.ConsumeIntegralInRange<int>(0, 19);
  const std::u16string path = ConsumePath(input);
  const bool overwrite = input.ConsumeBool();
  switch (operation) {
    case 0: {
      const int32_t def = input.ConsumeIntegral<int32_t>();
      helper.GetIntValue(path, def);
      return;
    }
    case 1:
      helper.GetStringValue(path, u"default");
      return;
    case 2:
      helper.GetBoolValue(path, input.ConsumeBool());
      return;
    case 3:
      helper.GetInt64Value(path, input.ConsumeIntegral<int64_t>());
      return;
    case 4:
      helper.GetWord32Value(path, input.ConsumeIntegral<uint32_t>());
      return;
    case 5:
      helper.GetNodeValue(path, nullptr);
      return;
    case 6: {
      const int32_t value = input.ConsumeIntegral<int32_t>();
      helper.SetIntValue(path, value, overwrite);
      if (checked && helper.GetIntValue(path, value ^ 1) != value) qvfuzz::Fail("int read back");
      return;
    }
    case 7: {
      const std::u16string value = qvfuzz::ConsumeWide(input, 8);
      helper.SetStringValue(path, value, overwrite);
      if (checked && helper.GetStringValue(path, u"\xFFFF-none") != UpToNull(value)) {
        qvfuzz::Fail("string read back");
      }
      return;
    }
    case 8: {
      const bool value = input.ConsumeBool();
      helper.SetBoolValue(path, value, overwrite);
      if (checked && helper.GetBoolValue(path, !value) != value) qvfuzz::Fail("bool read back");
      return;
    }
    case 9: {
      const int64_t value = input.ConsumeIntegral<int64_t>();
      helper.SetInt64Value(path, value, overwrite);
      if (checked && helper.GetInt64Value(path, value ^ 1) != value) qvfuzz::Fail("int64 read back");
      return;
    }
    case 10: {
      const uint32_t value = input.ConsumeIntegral<uint32_t>();
      helper.SetWord32Value(path, value, overwrite);
      if (checked && helper.GetWord32Value(path, value ^ 1u) != value) {
        qvfuzz::Fail("word32 read back");
      }
      return;
    }
    case 11: {
      // PutValue with a new value of a chosen kind, an empty node or a small array.
      qv::Holder<QVPAR::ValuesFactory> factory;
      QVPAR_CreateValuesFactory(factory.Out());
      qv::Holder<QVPAR::ParamValue> value;
      switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          factory->CreateIntValue(value.Out());
          value->SetValue(input.ConsumeIntegral<int32_t>());
          break;
        case 1:
          factory->CreateStringValue(value.Out());
          value->SetValue(qvfuzz::ConsumeWide(input, 8).c_str());
          break;
        case 2:
          factory->CreateNodeValue(value.Out());
          break;
        default: {
          qv::Holder<QVPAR::ParamArray> array;
          factory->CreateArrayValue(array.Out());
          array->SetSize(input.ConsumeIntegralInRange<int32_t>(0, 4));
          value.Adopt(array.Detach());
          break;
        }
      }
      helper.PutValue(path, input.ConsumeBool() ? value.Get() : nullptr, overwrite);
      return;
    }
    case 12:
      helper.AddNodeValue(path, ConsumePath(input));
      return;
    case 13: {
      const int32_t counts[] = {0, 1, 3, -1, standin::kMaxArraySize + 1, INT32_MIN, INT32_MAX};
      helper.AddArrayValue(path, ConsumePath(input), input.PickValueInArray(counts));
      return;
    }
    case 14: {
      EnumPlan plan;
      plan.helper = &helper;
      plan.act_at = input.ConsumeIntegralInRange<int32_t>(0, 4);
      plan.action = input.ConsumeIntegralInRange<int>(0, 3);
      plan.size = input.ConsumeIntegralInRange<int32_t>(0, 5);
      const int32_t mask = input.ConsumeIntegralInRange<int32_t>(-1, 31);
      helper.EnumValues(path, mask, reinterpret_cast<intptr_t>(&plan),
                        input.ConsumeBool() ? &OnValue : nullptr);
      return;
    }
    case 15:
      helper.GetArraySize(path);
      return;
    case 16: {
      qv::Holder<QVPAR::ParamValue> value;
      helper.FindValue(path, value);
      return;
    }
    case 17: {
      QVPAR::ParamNode* node = nullptr;
      QVPAR::ParamArray* array = nullptr;
      qv::Holder<QVPAR::ParamValue> keep;
      if (helper.FindContainer(path, &node, &array, keep)) {
        QVPAR::NameList names;
        node->GetNames(names);
      } else {
        array->GetSize();
      }
      return;
    }
    case 18: {
      qv::Holder<QVPAR::ParamValue> value;
      helper.WalkPath(path, value);
      if (value) value->GetType();
      return;
    }
    default: {
      const standin::FaultKind kinds[] = {
          standin::FaultKind::kHostError, standin::FaultKind::kNullError,
          standin::FaultKind::kBadAlloc, standin::FaultKind::kStdException};
      const uint64_t call = input.ConsumeIntegralInRange<uint64_t>(0, 12);
      standin::ArmFault(call, input.ConsumeBool() ? standin::FaultMode::kOnce
                                                  : standin::FaultMode::kFrom,
                        input.PickValueInArray(kinds));
      checked = call == 0;
      return;
    }
  }
}

bool IsGetter(int operation) { return operation >= 0 && operation <= 5; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::QuietHost(3);
  const char* strict = std::getenv("QV_FUZZ_STRICT");
  standin::SetStrictMode(strict != nullptr && std::strcmp(strict, "1") == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  {
    const qvfuzz::RootTree tree;
    QVPAR::ParamNode* root = tree.root;
    BuildTree(tree.factory.Get(), root);

    ParamHelper helper(root);
    bool checked = true;
    for (int step = 0; step < 32 && input.remaining_bytes() > 0; ++step) {
      int operation = -1;
      try {
        RunOperation(input, helper, checked, operation);
      } catch (QVERR::Error* error) {
        if (IsGetter(operation)) qvfuzz::Fail("a getter threw a host error");
        if (error != nullptr) error->Release();
      } catch (const std::exception&) {
        if (IsGetter(operation)) qvfuzz::Fail("a getter threw a standard exception");
      }
    }
    standin::DisarmFault();
  }
  qvfuzz::CheckAudit();
  return 0;
}
