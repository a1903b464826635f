// Enumeration by type mask and the array size.
#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"

using namespace qv::paramhelper;

namespace {

// Types without a case here, such as arrays and 64-bit integers, are never selected, whatever the
// mask.
bool Selected(int32_t mask, int32_t type) noexcept {
  switch (type) {
    case QVPAR::TypeNode:
      return (mask & MaskNode) != 0;
    case QVPAR::TypeInt:
      return (mask & MaskInt) != 0;
    case QVPAR::TypeString:
      return (mask & MaskString) != 0;
    case QVPAR::TypeBool:
      return (mask & MaskBool) != 0;
    default:
      return false;
  }
}

}  // namespace

void ParamHelper::EnumValues(std::u16string container, int32_t mask, intptr_t context,
                             EnumValuesCallback callback) {
  RequireNode(container.c_str());
  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  // Held for the whole visit: a callback may take the container out of the tree.
  qv::Holder<QVPAR::ParamValue> keep;
  // True means `node` is set and `array` is null; false means the reverse.
  if (FindContainerIn(container, &node, &array, keep)) {
    QVPAR::NameList names;
    node->GetNames(names);
    for (const std::u16string& name : names) {
      qv::Holder<QVPAR::ParamValue> value;
      // `names` was filled before the first callback, so an entry that a callback has since
      // removed is skipped here.
      if (!node->LookupValue(name.c_str(), value.Out())) continue;
      if (Selected(mask, value->GetType()) && callback != nullptr) {
        callback(context, name, value.Get());
      }
    }
    return;
  }

  const std::u16string no_name;
  // The size is read again on each turn, so the loop follows an array that a callback shrinks or
  // extends.
  for (int32_t index = 0; index < array->GetSize(); ++index) {
    qv::Holder<QVPAR::ParamValue> element;
    array->GetAt(index, element.Out());
    if (Selected(mask, element->GetType()) && callback != nullptr) {
      callback(context, no_name, element.Get());
    }
  }
}

int32_t ParamHelper::GetArraySize(std::u16string container) {
  RequireNode(container.c_str());
  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  // `array` only borrows from this reference, which therefore has to outlive the size call.
  qv::Holder<QVPAR::ParamValue> keep;
  // An empty path names the helper's own node, so it is refused like any other node. Raise does
  // not return, so `array` is set below.
  if (FindContainerIn(container, &node, &array, keep)) {
    Raise(kCodeBadPath, kLineArraySize, container.c_str());
  }
  return array->GetSize();
}
