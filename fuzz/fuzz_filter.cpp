// The whole filter through the plug-in's call entry. The input describes a message tree (parts,
// objects, statuses, the subject and the attributes, each possibly missing or of the wrong
// kind) and chooses an injected fault.
//
// Checks, beyond sanitizers: nothing leaves the entry; the result and the tree are an outcome
// the filter may give (qvhost/filter_outcome.h); with no fault fired, the result is 100 and the
// subject is exactly what the message's statuses call for; nothing is alive afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "filter/subject_filter.h"
#include "fuzz/fuzz_support.h"
#include "host/holder.h"
#include "plugin/subject_plugin.h"
#include "qvhost/filter_outcome.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace {

// A message has at most 8 parts of 8 objects, so at most 64 statuses.
constexpr int kMaxParts = 8;
constexpr int kMaxObjects = 8;

// Kinds a value can have where the filter expects another one.
enum class Form { kExpected, kMissing, kString, kBool, kInt64, kNode, kEmptyArray };

// `present` and `object_is_int` must not both be true, or BuildMessage would add two values under
// the same name.
struct Object {
  bool present = true;       // OBJECT<o> as a node; otherwise absent or `wrong_object`
  Form status_form = Form::kExpected;
  int32_t status = 0;
  bool object_is_int = false;  // OBJECT<o> itself an integer
};

// `count` is what ObjectCount says and may differ from the size of `objects`, which is what the
// tree really holds.
struct Part {
  Form part_form = Form::kExpected;    // PART_ATTRIBUTE<p>
  Form filter_form = Form::kExpected;  // AV_FILTER
  Form count_form = Form::kExpected;   // ObjectCount
  int32_t count = 0;
  std::vector<Object> objects;
};

// `num_parts` likewise may differ from the size of `parts`. The defaults describe a message
// without parts whose ParametersChanged is missing.
struct Message {
  Form parts_form = Form::kExpected;
  int32_t num_parts = 0;
  Form current_form = Form::kExpected;
  int32_t current_part = 0;
  std::vector<Part> parts;
  Form attributes_form = Form::kExpected;
  Form subject_form = Form::kExpected;
  std::u16string subject;
  Form changed_form = Form::kMissing;  // kExpected: a boolean
  bool changed = false;
};

// Where a node is expected, a node is the expected kind.
Form ConsumeNodeForm(FuzzedDataProvider& input);

// Picks 0 to 8 give the expected kind and 9 to 15 map onto Form values 0 to 6, so 10 picks of 16
// are kExpected. A new Form value needs the upper bound raised by one to be reached.
Form ConsumeForm(FuzzedDataProvider& input) {
  // Mostly the expected kind, so that the deeper paths are reached.
  const int pick = input.ConsumeIntegralInRange<int>(0, 15);
  if (pick < 9) return Form::kExpected;
  return static_cast<Form>(pick - 9);
}

// Folds kNode into kExpected because ExpectedVerdict and CheckExact treat any other form as a
// place where nothing can be read, while BuildMessage would go on filling a node.
Form ConsumeNodeForm(FuzzedDataProvider& input) {
  const Form form = ConsumeForm(input);
  return form == Form::kNode ? Form::kExpected : form;
}

// Gives `base` or a number up to 2 away from it. A base of 0 can come out as -2, so the counts
// drawn from it are raised to at least -1 by the caller.
int32_t ConsumeNear(FuzzedDataProvider& input, int32_t base) {
  return base + input.ConsumeIntegralInRange<int32_t>(-2, 2) * (input.ConsumeBool() ? 0 : 1);
}

// Half the draws come from the table, where 1, 2, 3 and 8 can move the verdict and 0, 4, -1 and 9
// leave it alone; the others are any 32-bit number.
int32_t ConsumeStatus(FuzzedDataProvider& input) {
  const int32_t common[] = {0, 1, 2, 3, 8, 4, -1, 9};
  return input.ConsumeBool() ? input.PickValueInArray(common) : input.ConsumeIntegral<int32_t>();
}

// Decodes the message in a fixed order of draws. Adding, removing or moving a draw changes what a
// stored fuzz input means.
Message ConsumeMessage(FuzzedDataProvider& input) {
  Message message;
  const int parts = input.ConsumeIntegralInRange<int>(0, kMaxParts);
  for (int p = 0; p < parts; ++p) {
    Part part;
    part.part_form = ConsumeNodeForm(input);
    part.filter_form = ConsumeNodeForm(input);
    part.count_form = ConsumeForm(input);
    const int objects = input.ConsumeIntegralInRange<int>(0, kMaxObjects);
    for (int o = 0; o < objects; ++o) {
      Object object;
      object.present = input.ConsumeIntegralInRange<int>(0, 7) != 0;
      object.object_is_int = !object.present && input.ConsumeBool();
      object.status_form = ConsumeForm(input);
      object.status = ConsumeStatus(input);
      part.objects.push_back(object);
    }
    // With 3 objects the count runs from 1 to 5: a low one leaves objects unread, a high one sends
    // the filter to names that do not exist, and -1 tests a negative count.
    part.count = std::max(-1, ConsumeNear(input, objects));
    message.parts.push_back(part);
  }
  message.parts_form = ConsumeForm(input);
  message.num_parts = std::max(-1, ConsumeNear(input, parts));
  message.current_form = ConsumeForm(input);
  // Five draws in six repeat num_parts, because the filter goes on to the statuses just when the
  // two numbers agree.
  message.current_part = input.ConsumeIntegralInRange<int>(0, 5) == 0 ? ConsumeNear(input, parts)
                                                                       : message.num_parts;
  message.attributes_form = ConsumeNodeForm(input);
  message.subject_form = ConsumeForm(input);
  const char16_t* subjects[] = {u"Hello", u"", u"<Message is infected>:<Hello>",
                                u"Caf\u00e9 \U0001F600", u"a\\b"};
  // The fixed subjects include an empty one, one that already carries a verdict, one with a
  // surrogate pair and one with the path separator in it.
  message.subject = input.ConsumeBool() ? std::u16string(input.PickValueInArray(subjects))
                                        : qvfuzz::ConsumeWide(input, 12);
  message.changed_form = ConsumeForm(input);
  message.changed = input.ConsumeBool();
  return message;
}

// Builds message trees with one factory; every call is a counted host call.
class Builder {
 public:
  // Keeps a plain pointer, so the factory must outlive the builder.
  explicit Builder(QVPAR::ValuesFactory* factory) : factory_(factory) {}

  // Adds under `name` a value of `form`, or, for Form::kExpected, what `expected` makes. Gives
  // the new node for a node value, else null.
  template <class Expected>
  QVPAR::ParamNode* Add(QVPAR::ParamNode* node, const std::u16string& name, Form form,
                        Expected&& expected) {
    qv::Holder<QVPAR::ParamValue> value;
    switch (form) {
      case Form::kMissing:
        // Returns before AddValue, so the name does not exist in the node at all.
        return nullptr;
      case Form::kExpected:
        expected(value);
        break;
      case Form::kString:
        factory_->CreateStringValue(value.Out());
        // A string that spells a number must still read as the getter's default: as an
        // ObjectStatus, "3" does not make the message suspicious.
        value->SetValue(u"3");
        break;
      case Form::kBool:
        factory_->CreateBoolValue(value.Out());
        value->SetValue(int32_t{1});
        break;
      case Form::kInt64:
        factory_->CreateInt64Value(value.Out());
        // The 64-bit argument selects the overload that matches the value's kind; a plain 1 would
        // be an int.
        value->SetValue(int64_t{1});
        break;
      case Form::kNode:
        factory_->CreateNodeValue(value.Out());
        break;
      case Form::kEmptyArray: {
        qv::Holder<QVPAR::ParamArray> array;
        factory_->CreateArrayValue(array.Out());
        // Hands the array's one reference over to `value`, so that it is released once, by the
        // holder that the code below uses.
        value.Adopt(array.Detach());
        break;
      }
    }
    node->AddValue(name.c_str(), value.Get());
    // Asks for the type instead of looking at `form`, since a node can come from kNode as well as
    // from an `expected` that makes one.
    if (value->GetType() != QVPAR::TypeNode) return nullptr;
    QVPAR::ParamNode* child = nullptr;
    value->GetValue(&child);
    return child;
  }

  // The number is captured by value because the returned lambda runs after this call has ended;
  // the builder itself is captured by pointer and must still exist then.
  auto Int(int32_t number) {
    return [this, number](qv::Holder<QVPAR::ParamValue>& value) {
      factory_->CreateIntValue(value.Out());
      value->SetValue(number);
    };
  }
  auto NewNode() {
    return [this](qv::Holder<QVPAR::ParamValue>& value) { factory_->CreateNodeValue(value.Out()); };
  }

 private:
  QVPAR::ValuesFactory* factory_;
};

std::u16string Numbered(const char* prefix, std::size_t number) {
  return qvfuzz::Ascii(prefix + std::to_string(number));
}

// Builds the tree that `message` describes, numbering parts and objects from 1, so index 0 becomes
// PART_ATTRIBUTE1 or OBJECT1. Where a node is missing or of another kind, what belongs under it is
// left out, and ExpectedVerdict skips the same places.
void BuildMessage(QVPAR::ValuesFactory* factory, QVPAR::ParamNode* root, const Message& message) {
  Builder build(factory);
  build.Add(root, u"NumParts", message.parts_form, build.Int(message.num_parts));
  build.Add(root, u"CurrentPart", message.current_form, build.Int(message.current_part));
  for (std::size_t p = 0; p < message.parts.size(); ++p) {
    const Part& part = message.parts[p];
    QVPAR::ParamNode* part_node =
        build.Add(root, Numbered("PART_ATTRIBUTE", p + 1), part.part_form, build.NewNode());
    if (part_node == nullptr) continue;
    QVPAR::ParamNode* av = build.Add(part_node, u"AV_FILTER", part.filter_form, build.NewNode());
    if (av == nullptr) continue;
    build.Add(av, u"ObjectCount", part.count_form, build.Int(part.count));
    for (std::size_t o = 0; o < part.objects.size(); ++o) {
      const Object& object = part.objects[o];
      const std::u16string name = Numbered("OBJECT", o + 1);
      if (object.object_is_int) build.Add(av, name, Form::kExpected, build.Int(object.status));
      if (!object.present) continue;
      QVPAR::ParamNode* object_node = build.Add(av, name, Form::kExpected, build.NewNode());
      build.Add(object_node, u"ObjectStatus", object.status_form, build.Int(object.status));
    }
  }
  QVPAR::ParamNode* attributes =
      build.Add(root, u"MESSAGE_ATTRIBUTES", message.attributes_form, build.NewNode());
  // Without this node there is no subject to build, and CheckExact then expects the filter to
  // leave the tree as it was.
  if (attributes == nullptr) return;
  build.Add(attributes, u"SUBJECT", message.subject_form,
            [&](qv::Holder<QVPAR::ParamValue>& value) {
              factory->CreateStringValue(value.Out());
              value->SetValue(message.subject.c_str());
            });
  build.Add(attributes, u"ParametersChanged", message.changed_form,
            [&](qv::Holder<QVPAR::ParamValue>& value) {
              factory->CreateBoolValue(value.Out());
              value->SetValue(int32_t{message.changed ? 1 : 0});
            });
}

// The verdict that the statuses call for, read as the filter reads them: a value of another
// kind, or one that is missing, reads as the getter's default.
int32_t ExpectedVerdict(const Message& message) {
  // Starts at kVerdictNothing, as the filter does.
  int32_t verdict = 4;
  const int32_t part_count = message.parts_form == Form::kExpected ? message.num_parts : 0;
  for (int32_t p = 1; p <= part_count; ++p) {
    // NumParts can exceed the parts built. Every later part is missing as well and reads as having
    // no objects, so the walk can end here.
    if (static_cast<std::size_t>(p) > message.parts.size()) break;
    const Part& part = message.parts[static_cast<std::size_t>(p - 1)];
    if (part.part_form != Form::kExpected || part.filter_form != Form::kExpected) continue;
    const int32_t count = part.count_form == Form::kExpected ? part.count : 0;
    // Stops at the lower of the two numbers: a count of 5 over 3 objects visits 3, and a count of
    // -1 visits none.
    for (int32_t o = 1; o <= count && static_cast<std::size_t>(o) <= part.objects.size(); ++o) {
      const Object& object = part.objects[static_cast<std::size_t>(o - 1)];
      // The filter reads such a status as its default 4, which changes no verdict, so skipping the
      // object comes to the same.
      if (!object.present || object.object_is_int || object.status_form != Form::kExpected) {
        continue;
      }
      // Uses the filter's own folding step, so the comparison tests which statuses are read and in
      // what order, not the folding rule itself.
      verdict = NextVerdict(verdict, object.status);
    }
  }
  return verdict;
}

// Spells the texts out instead of calling VerdictText, so a text changed in the filter shows up as
// a failure until it is changed here too.
const char16_t* ExpectedText(int32_t verdict) {
  switch (verdict) {
    case 1:
      return u"Message is infected";
    case 2:
    case 5:
      return u"Message has a suspicious part";
    case 3:
      return u"Message has been disinfected";
    default:
      return nullptr;
  }
}

// The entry at MESSAGE_ATTRIBUTES\<name>, or null.
const qvhost::TreeEntry* Find(const qvhost::TreeSnapshot& snapshot, const char16_t* name) {
  for (const qvhost::TreeEntry& entry : snapshot) {
    // The length test keeps out deeper values. The pointer given back points into `snapshot` and
    // is good for as long as that is unchanged.
    if (entry.path.size() == 2 && entry.path[0] == u"MESSAGE_ATTRIBUTES" && entry.path[1] == name) {
      return &entry;
    }
  }
  return nullptr;
}

// The snapshot as text, one value a line, for failure messages.
std::string Describe(const qvhost::TreeSnapshot& snapshot) {
  std::string text;
  for (const qvhost::TreeEntry& entry : snapshot) {
    for (const std::u16string& name : entry.path) text += "\\" + qv::ToUtf8(name);
    text += " type " + std::to_string(entry.type) + " \"" + qv::ToUtf8(entry.text) + "\"\n";
  }
  return text;
}

// With no fault fired: the outcome the message calls for, exactly.
void CheckExact(const Message& message, const qvhost::TreeSnapshot& before,
                const qvhost::TreeSnapshot& after, int32_t result) {
  // Holds even if the subject could not be written, because RewriteSubject keeps its failures from
  // the caller.
  if (result != 100) qvfuzz::Fail("result " + std::to_string(result) + " with no fault");
  // Both numbers read as 0 when missing or of another kind. If both are, 0 equals 0 and the
  // message counts as complete, but with no parts the verdict stays 4 and nothing is rewritten.
  const int32_t parts = message.parts_form == Form::kExpected ? message.num_parts : 0;
  const int32_t current = message.current_form == Form::kExpected ? message.current_part : 0;
  const char16_t* text = parts == current ? ExpectedText(ExpectedVerdict(message)) : nullptr;
  // The attributes node must already be there: with a verdict to report but no such node, the tree
  // is still expected to stay unchanged.
  const bool rewrites = text != nullptr && message.attributes_form == Form::kExpected;
  if (!rewrites) {
    if (before != after) {
      qvfuzz::Fail("the tree changed with nothing to report; before:\n" + Describe(before) +
                   "after:\n" + Describe(after));
    }
    return;
  }
  const qvhost::TreeEntry* old_subject = Find(before, u"SUBJECT");
  // A subject that is missing or not a string counts as empty, which gives for example "<Message
  // is infected>:<>".
  const std::u16string old_text =
      old_subject != nullptr && old_subject->type == QVPAR::TypeString ? old_subject->text : u"";
  const std::u16string expected = std::u16string(u"<") + text + u">:<" + old_text + u">";
  const qvhost::TreeEntry* subject = Find(after, u"SUBJECT");
  // The type is checked too, since the old value may have been of another kind and has to end up
  // as a string.
  if (subject == nullptr || subject->type != QVPAR::TypeString || subject->text != expected) {
    qvfuzz::Fail("SUBJECT is not \"" + qv::ToUtf8(expected) + "\"");
  }
  const qvhost::TreeEntry* changed = Find(after, u"ParametersChanged");
  // Must hold whatever the message had under this name before: nothing, false or a value of
  // another kind.
  if (changed == nullptr || changed->type != QVPAR::TypeBool || changed->text != u"1") {
    qvfuzz::Fail("ParametersChanged is not true");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::QuietHost(3);
  return 0;
}

// Draws the fault and the call form first, then the message. The tree is built and recorded before
// the fault is armed and recorded again after it is disarmed, so the fault can strike just the
// calls made through the entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // One kind for each way into the full capture's catch clauses, with the null host error apart
  // from the real one.
  const standin::FaultKind kinds[] = {standin::FaultKind::kHostError,
                                      standin::FaultKind::kNullError,
                                      standin::FaultKind::kBadAlloc,
                                      standin::FaultKind::kStdException};
  const uint64_t fault_call = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<uint64_t>(1, 400);
  const standin::FaultMode mode =
      input.ConsumeBool() ? standin::FaultMode::kOnce : standin::FaultMode::kFrom;
  const standin::FaultKind kind = input.PickValueInArray(kinds);
  const int call_form = input.ConsumeIntegralInRange<int>(0, 31);  // 0: another command, 1: no tree
  const Message message = ConsumeMessage(input);
  {
    // The inner block destroys the tree before CheckAudit runs; otherwise its own objects would
    // still be alive at the count.
    const qvfuzz::RootTree tree;
    QVPAR::ParamNode* root = tree.root;
    BuildMessage(tree.factory.Get(), root, message);
    const qvhost::TreeSnapshot before = qvhost::TakeSnapshot(root);

    standin::ArmFault(fault_call, mode, kind);
    int32_t result = 0;
    try {
      result = MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45(
          nullptr, call_form == 0 ? u"OTHER" : u"CHANGE_SUBJECT_FILTER", nullptr,
          call_form == 1 ? nullptr : root);
    } catch (...) {
      // Catches thrown error pointers as well as standard exceptions.
      qvfuzz::Fail("an exception left the call entry");
    }
    // Asked of the host instead of taken from the plan, because the chosen call may lie beyond the
    // last one the filter makes, and then the exact check still applies.
    const bool fired = standin::GetFaultReport().fired;
    standin::DisarmFault();

    const qvhost::TreeSnapshot after = qvhost::TakeSnapshot(root);
    // Runs for every input, with or without a fault; the checks below are narrower and depend on
    // the call form.
    const std::string problem = qvhost::CheckFilterOutcome(before, after, result);
    if (!problem.empty()) qvfuzz::Fail(problem);
    if (call_form == 1) {
      // Exact just without a fault, since a fault may also strike while the missing tree is being
      // reported.
      if (!fired && result != 99) qvfuzz::Fail("no tree did not give 99");
    } else if (call_form == 0) {
      // Does not depend on `fired`: an entry that ignores the command has to give 100 and leave
      // the tree alone even with a fault armed.
      if (result != 100 || before != after) qvfuzz::Fail("another command changed something");
    } else if (!fired) {
      CheckExact(message, before, after, result);
    }
  }
  qvfuzz::CheckAudit();
  return 0;
}
