// The typed getters. Each is one run of ReadTyped with its own type code, line and reader.
#include <type_traits>
#include <utility>

#include "paramhelper/internal.h"
#include "paramhelper/paramhelper.h"

using namespace qv::paramhelper;

namespace {

// A caller's buffer of `size` code units followed by a null, lent for writing while it is read.
struct LentPath {
  char16_t* text;
  std::size_t size;
  const char16_t* c_str() const noexcept { return text; }
};

void FindLent(ParamHelper& helper, std::u16string& path, qv::Holder<QVPAR::ParamValue>& value) {
  helper.FindValueIn(path, value);
}
void FindLent(ParamHelper& helper, LentPath& path, qv::Holder<QVPAR::ParamValue>& value) {
  helper.FindValueIn(path.text, path.size, value);
}

// Reads the value at `path` into `result` with `read` when its type code is `expected`, under a
// full capture at `line`; leaves `result` alone and gives false after any captured failure.
// A path the caller lends for writing (std::u16string or a LentPath) is read in place, a const
// one is copied.
template <class Path, class Read>
bool ReadTyped(ParamHelper& helper, Path& path, int32_t expected, int32_t line, Read&& read) {
  qv::Holder<QVPAR::ParamValue> value;
  qv::HeldError held = qv::FullCapture(Site(line), [&] {
    if constexpr (std::is_const_v<Path>) {
      helper.FindValue(path, value);
    } else {
      FindLent(helper, path, value);
    }
    if (value->GetType() != expected) Raise(kCodeWrongType, line, path.c_str());
    read(value.Get());
  });
  return !qv::EndWithDefault(std::move(held));
}

// Reads a scalar content of type T (the overload of ParamValue::GetValue for T).
template <class T, class Path>
T ReadScalar(ParamHelper& helper, Path& path, int32_t expected, int32_t line, T def) {
  T content{};
  const bool read = ReadTyped(helper, path, expected, line,
                              [&](QVPAR::ParamValue* value) { value->GetValue(&content); });
  return read ? content : def;
}

}  // namespace

int32_t ParamHelper::GetIntValue(std::u16string path, int32_t def) {
  return GetIntValueAt(path, def);
}

[[gnu::flatten]] int32_t ParamHelper::GetIntValueAt(const std::u16string& path, int32_t def) {
  return ReadScalar<int32_t>(*this, path, QVPAR::TypeInt, kLineGetInt, def);
}

[[gnu::flatten]] int32_t ParamHelper::GetIntValueIn(std::u16string& path, int32_t def) {
  return ReadScalar<int32_t>(*this, path, QVPAR::TypeInt, kLineGetInt, def);
}

[[gnu::flatten]] int32_t ParamHelper::GetIntValueIn(char16_t* path, std::size_t length,
                                                    int32_t def) {
  LentPath lent{path, length};
  return ReadScalar<int32_t>(*this, lent, QVPAR::TypeInt, kLineGetInt, def);
}

std::u16string ParamHelper::GetStringValue(std::u16string path, std::u16string def) {
  std::u16string content;
  const bool read = ReadTyped(*this, path, QVPAR::TypeString, kLineGetString, [&](QVPAR::ParamValue* value) {
    const char16_t* text = nullptr;
    value->GetValue(&text);
    if (text != nullptr) content.assign(text);
  });
  return read ? content : std::move(def);
}

bool ParamHelper::GetBoolValue(std::u16string path, bool def) {
  return ReadScalar<int32_t>(*this, path, QVPAR::TypeBool, kLineGetBool, def ? 1 : 0) != 0;
}

int64_t ParamHelper::GetInt64Value(std::u16string path, int64_t def) {
  return ReadScalar<int64_t>(*this, path, QVPAR::TypeInt64, kLineGetInt64, def);
}

uint32_t ParamHelper::GetWord32Value(std::u16string path, uint32_t def) {
  return ReadScalar<uint32_t>(*this, path, QVPAR::TypeWord32, kLineGetWord32, def);
}

QVPAR::ParamNode* ParamHelper::GetNodeValue(std::u16string path, QVPAR::ParamNode* def) {
  QVPAR::ParamNode* node = nullptr;
  const bool read = ReadTyped(*this, path, QVPAR::TypeNode, kLineGetNode,
                              [&](QVPAR::ParamValue* value) { value->GetValue(&node); });
  return read ? node : def;
}
