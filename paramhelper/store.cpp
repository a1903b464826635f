// Storing a value at a path, the typed setters and insertion.
#include <utility>

#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"

using namespace qv::paramhelper;

namespace {

// Makes a new value with `create`, gives it `content` and stores it at `path`.
template <class Content>
void StoreNew(ParamHelper& helper, QVPAR::ValuesFactory* factory,
              void (QVPAR::ValuesFactory::*create)(QVPAR::ParamValue**),
              const std::u16string& path, Content content, bool overwrite) {
  // The holder owns the factory's reference until this function ends, on success or on a throw; a
  // container that accepts the value takes its own.
  qv::Holder<QVPAR::ParamValue> value;
  (factory->*create)(value.Out());
  value->SetValue(content);
  helper.PutValue(path, value.Get(), overwrite);
}

}  // namespace

void ParamHelper::PutValue(const std::u16string& path, QVPAR::ParamValue* value, bool overwrite) {
  // With "A\B\V" the last backslash is at 3, so the container is "A\B" and the name starts at 4.
  // With "\NumParts" it is at 0, leaving the empty container path of the root.
  const std::size_t last = path.rfind(kSeparator);
  // Checked before the node, so a path with no backslash gives 1041 even on a helper without a
  // root.
  if (last == std::u16string::npos) Raise(kCodeBadPath, kLinePutSyntax, path.c_str());
  RequireNode(path.c_str());

  // The name is the tail of `path`, so it is already null-terminated and needs no copy.
  const char16_t* name = path.c_str() + last + 1;
  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  // Must outlive the stores below: its reference keeps the found node or array valid.
  qv::Holder<QVPAR::ParamValue> keep;
  if (!FindContainerIn(std::u16string_view(path.data(), last), &node, &array, keep)) {
    const int32_t index = IndexOf(std::u16string_view(name, path.size() - last - 1));
    qv::EndWithRethrow(qv::FullCapture(Site(kLinePutArray),
                                       [&] { array->SetAt(index, value); }));
    return;
  }

  // The add is tried first even with `overwrite`, and its failure is held instead of thrown so
  // that its code can be examined.
  qv::HeldError added = qv::FullCapture(Site(kLinePutAdd), [&] { node->AddValue(name, value); });
  if (!added) return;
  // Only a name already present leads to a replace; any other failure of the add is thrown on
  // below.
  if (overwrite && added->GetCode() == kCodeNamePresent) {
    qv::EndWithRethrow(qv::FullCapture(Site(kLinePutReplace),
                                       [&] { node->ReplaceValue(name, value); }));
    return;
  }
  qv::EndWithRethrow(std::move(added));
}

void ParamHelper::SetStringValue(std::u16string path, std::u16string value, bool overwrite) {
  // Only a pointer is passed on, without a length; `value` keeps the text alive until the store is
  // done.
  StoreNew(*this, factory_.Get(), &QVPAR::ValuesFactory::CreateStringValue, path, value.c_str(),
           overwrite);
}

void ParamHelper::SetBoolValue(std::u16string path, bool value, bool overwrite) {
  StoreNew(*this, factory_.Get(), &QVPAR::ValuesFactory::CreateBoolValue, path,
           static_cast<int32_t>(value ? 1 : 0), overwrite);
}

void ParamHelper::SetIntValue(std::u16string path, int32_t value, bool overwrite) {
  StoreNew(*this, factory_.Get(), &QVPAR::ValuesFactory::CreateIntValue, path, value, overwrite);
}

void ParamHelper::SetInt64Value(std::u16string path, int64_t value, bool overwrite) {
  StoreNew(*this, factory_.Get(), &QVPAR::ValuesFactory::CreateInt64Value, path, value, overwrite);
}

void ParamHelper::SetWord32Value(std::u16string path, uint32_t value, bool overwrite) {
  StoreNew(*this, factory_.Get(), &QVPAR::ValuesFactory::CreateWord32Value, path, value, overwrite);
}

namespace {

// Stores the new container `value` under `name` in the container at `container`, under a full
// capture at `line` that re-throws.
void Insert(ParamHelper& helper, const std::u16string& container, const std::u16string& name,
            QVPAR::ParamValue* value, int32_t line) {
  // Lookup and store share one capture, so a failure of either is reported under the caller's
  // `line`.
  qv::EndWithRethrow(qv::FullCapture(Site(line), [&] {
    QVPAR::ParamNode* node = nullptr;
    QVPAR::ParamArray* array = nullptr;
    qv::Holder<QVPAR::ParamValue> keep;
    if (helper.FindContainer(container, &node, &array, keep)) {
      node->AddValue(name.c_str(), value);
    } else {
      array->SetAt(IndexOf(name), value);
    }
  }));
}

}  // namespace

void ParamHelper::AddNodeValue(std::u16string container, std::u16string name) {
  qv::Holder<QVPAR::ParamValue> value;
  factory_->CreateNodeValue(value.Out());
  Insert(*this, container, name, value.Get(), kLineAddNode);
}

void ParamHelper::AddArrayValue(std::u16string container, std::u16string name, int32_t count) {
  qv::Holder<QVPAR::ParamArray> array;
  factory_->CreateArrayValue(array.Out());
  // Sized before insertion, so a refused size throws while the tree is still unchanged.
  array->SetSize(count);
  Insert(*this, container, name, array.Get(), kLineAddArray);
}
