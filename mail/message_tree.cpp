/*
 * Builds the parameter tree for one message and reads back what a plug-in changed in it. The
 * constructor makes an empty root node and points the shared helper at it; the adding methods move
 * that helper down into a node while they store its values and leave it at the root again.
 * AddMessage comes first, then AddPart and SetCurrentPart for each part. ParametersChanged and
 * Subject look values up from the root afterwards.
 */
#include "mail/message_tree.h"

#include <algorithm>
#include <limits>

#include "runtime/wide.h"

namespace qvmail {

std::u16string HostText(std::u16string text) {
  // One UTF-16 unit replaces another, so the length is kept; left in place, the zero in "a\0b"
  // would end the text after "a".
  std::replace(text.begin(), text.end(), u'\0', u'\xFFFD');
  return text;
}

namespace {

std::u16string Number(int32_t number) { return qv::FromUtf8(std::to_string(number)); }

const std::u16string kAttributes = u"MESSAGE_ATTRIBUTES";

// Points `helper` at the node `name` of the node it is at while it lives, then back: the values
// of a node are stored by their own names, without walking their path from the root for each.
class AtNode final {
 public:
  AtNode(ParamHelper& helper, const std::u16string& name) : helper_(helper), back_(helper.GetNode()) {
    QVPAR::ParamNode* node = nullptr;
    QVPAR::ParamArray* array = nullptr;
    // Each use adds the node under this same name just before, so the lookup has a node to find.
    helper_.FindContainer(name, &node, &array);
    helper_.SetNode(node);
  }
  ~AtNode() { helper_.SetNode(back_); }
  AtNode(const AtNode&) = delete;
  AtNode& operator=(const AtNode&) = delete;

 private:
  ParamHelper& helper_;
  QVPAR::ParamNode* back_;
};

}  // namespace

MessageTree::MessageTree() {
  QVPAR_CreateValuesFactory(factory_.Out());
  factory_->CreateNodeValue(root_value_.Out());
  root_value_->GetValue(&root_);
  helper_.SetNode(root_);
}

void MessageTree::AddMessage(const TreeAttributes& attributes, int32_t num_parts) {
  helper_.SetIntValue(u"\\NumParts", num_parts, false);
  helper_.SetIntValue(u"\\CurrentPart", 0, false);
  helper_.AddNodeValue(u"", kAttributes);
  // The names below are relative to MESSAGE_ATTRIBUTES from here on; the destructor puts the
  // helper back at the root on return or on a throw.
  const AtNode at(helper_, kAttributes);
  if (attributes.subject) helper_.SetStringValue(u"\\SUBJECT", HostText(*attributes.subject), false);
  helper_.SetStringValue(u"\\FROM", HostText(attributes.from), false);
  helper_.SetStringValue(u"\\TO", HostText(attributes.to), false);
  helper_.SetStringValue(u"\\DATE", HostText(attributes.date), false);
  helper_.SetStringValue(u"\\MESSAGE_ID", HostText(attributes.message_id), false);
  helper_.SetBoolValue(u"\\ParametersChanged", false, false);
}

void MessageTree::AddPart(int32_t number, const TreePart& part) {
  const std::u16string name = u"PART_ATTRIBUTE" + Number(number);
  helper_.AddNodeValue(u"", name);
  const AtNode at_part(helper_, name);
  helper_.SetStringValue(u"\\ContentType", HostText(part.content_type), false);
  helper_.SetStringValue(u"\\FileName", HostText(part.file_name), false);
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // Clamped before the cast: 3000000000 bytes are stored as 2147483647, where a bare cast would
  // give a negative size.
  helper_.SetIntValue(u"\\Size", static_cast<int32_t>(std::min(part.size, largest)), false);
  helper_.AddNodeValue(u"", u"AV_FILTER");
  // Scopes nest and unwind in reverse: object to AV_FILTER, AV_FILTER to part, part to root.
  const AtNode at_filter(helper_, u"AV_FILTER");
  const auto count = static_cast<int32_t>(
      std::min<size_t>(part.objects.size(), std::numeric_limits<int32_t>::max()));
  helper_.SetIntValue(u"\\ObjectCount", count, false);
  // Object names count from 1 and the vector from 0, so OBJECT1 holds objects[0]; with no objects
  // only ObjectCount 0 is stored.
  for (int32_t o = 1; o <= count; ++o) {
    const TreeObject& object = part.objects[static_cast<size_t>(o - 1)];
    const std::u16string object_name = u"OBJECT" + Number(o);
    helper_.AddNodeValue(u"", object_name);
    const AtNode at_object(helper_, object_name);
    helper_.SetStringValue(u"\\ObjectName", HostText(object.name), false);
    helper_.SetIntValue(u"\\ObjectStatus", object.status, false);
    if (!object.detections.empty()) {
      helper_.SetStringValue(u"\\Detections", HostText(object.detections), false);
    }
  }
}

void MessageTree::SetCurrentPart(int32_t number) {
  // Replaced through the node itself: the setter's overwrite would first try an add and report
  // its refusal, a failure report of ours in every message's record.
  qv::Holder<QVPAR::ParamValue> value;
  factory_->CreateIntValue(value.Out());
  value->SetValue(number);
  // AddMessage has already stored CurrentPart as 0, which gives this call a value to replace.
  root_->ReplaceValue(u"CurrentPart", value.Get());
}

bool MessageTree::ParametersChanged() {
  return helper_.GetBoolValue(kAttributes + u"\\ParametersChanged", false);
}

std::optional<std::u16string> MessageTree::Subject() {
  qv::Holder<QVPAR::ParamValue> value;
  QVPAR::ParamNode* attributes = helper_.GetNodeValue(u"\\" + kAttributes, nullptr);
  if (attributes == nullptr) return std::nullopt;
  if (!attributes->LookupValue(u"SUBJECT", value.Out()) || !value ||
      value->GetType() != QVPAR::TypeString) {
    return std::nullopt;
  }
  const char16_t* text = nullptr;
  value->GetValue(&text);
  // A null text gives an empty subject, which callers can tell from nullopt, the result for a
  // missing or non-string value.
  return std::u16string(text != nullptr ? text : u"");
}

}  // namespace qvmail
