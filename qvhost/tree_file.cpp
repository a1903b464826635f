/*
 * Turns the bytes of a tree file into host values and host values back into JSON. ReadInputFile
 * loads the bytes under a size cap, ReadTree parses them into items that carry their offsets, and
 * TreeBuilder walks the items recursively, making each value through the factory and using the
 * offsets to place errors. The way back recurses through ValueToJson and NodeBody, handing the
 * nesting level down so that a tree that is too deep stops the walk. The two directions must agree
 * on when an object counts as typed: IsTyped decides for reading, NamesLookTyped for writing.
 */
#include "qvhost/tree_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "host/qverr.h"
#include "qvhost/json_document.h"
#include "runtime/files.h"
#include "runtime/wide.h"

namespace qvhost {
namespace {

using json = nlohmann::ordered_json;
using Kind = JsonItem::Kind;
using ValueHolder = qv::Holder<QVPAR::ParamValue>;

// NamesLookTyped spells these two names again as UTF-16 literals; change them together, or written
// files will not read back the same.
constexpr const char* kTypeKey = "$type";
constexpr const char* kValueKey = "value";

// Builds host values from checked items; every refusal names the item's position.
class TreeBuilder {
 public:
  // Keeps a reference to the name, a view of the text and a plain factory pointer, so the builder
  // must not outlive any of them.
  TreeBuilder(const std::string& display_name, std::string_view text,
              QVPAR::ValuesFactory* factory)
      : display_name_(display_name), text_(text), factory_(factory) {}

  ValueHolder Node(const JsonItem& item) {
    ValueHolder value;
    factory_->CreateNodeValue(value.Out());
    QVPAR::ParamNode* node = nullptr;
    value->GetValue(&node);
    for (std::size_t i = 0; i < item.members.size(); ++i) {
      const auto& [name, member] = item.members[i];
      ValueHolder child = Value(member);
      const std::u16string wide = qv::FromUtf8(name);
      // member_offsets runs parallel to members, so a refusal here points at the member, while one
      // raised inside Value points at the item that caused it.
      Guard(item.member_offsets[i], [&] { node->AddValue(wide.c_str(), child.Get()); });
    }
    return value;
  }

  // Line and column are worked out from the offset only here, when a refusal is certain. Being
  // noreturn, it lets Value and Typed end without a return.
  [[noreturn]] void Refuse(std::size_t offset, const std::string& message) const {
    const auto [line, column] = LineAndColumn(text_, offset);
    throw InputError(display_name_ + ":" + std::to_string(line) + ":" + std::to_string(column) +
                     ": " + message);
  }

 private:
  ValueHolder Value(const JsonItem& item) {
    switch (item.kind) {
      case Kind::kNull:
        return Empty(item);
      case Kind::kBool:
        return Bool(item);
      case Kind::kSigned:
      case Kind::kUnsigned: {
        int64_t number = 0;
        // 2147483647 becomes an int; 2147483648 is refused with the hint to use the int64 form.
        if (!SignedFits(item, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), number)) {
          Refuse(item.offset, "integer " + Spelling(item) +
                                  " is out of range for int (write a larger one as "
                                  "{\"$type\": \"int64\", \"value\": N})");
        }
        return Int(item, static_cast<int32_t>(number));
      }
      case Kind::kString:
        return String(item);
      case Kind::kObject:
        return IsTyped(item) ? Typed(item) : Node(item);
      case Kind::kArray:
        return Array(item);
    }
    Refuse(item.offset, "unreadable value");
  }

  // Member order does not matter. An object with "$type" alone, or with a third member, is a plain
  // node; one with just these two names is typed even if "$type" then turns out not to be a
  // string, which Typed refuses.
  static bool IsTyped(const JsonItem& item) {
    if (item.members.size() != 2) return false;
    const std::string& a = item.members[0].first;
    const std::string& b = item.members[1].first;
    return (a == kTypeKey && b == kValueKey) || (a == kValueKey && b == kTypeKey);
  }

  ValueHolder Typed(const JsonItem& item) {
    // IsTyped has already held, so if the first member is not "$type", the second is.
    const bool type_first = item.members[0].first == kTypeKey;
    const JsonItem& type = item.members[type_first ? 0 : 1].second;
    const JsonItem& value = item.members[type_first ? 1 : 0].second;
    if (type.kind != Kind::kString) Refuse(type.offset, "\"$type\" must be a string");
    const std::string& name = type.text;
    // Always throws, through Refuse, so the code after each check can rely on the kind. It points
    // at the value, while an unknown type name is reported at the type.
    const auto misfit = [&] {
      Refuse(value.offset, "\"value\" does not fit \"$type\" \"" + name + "\"");
    };
    if (name == "string") {
      if (value.kind != Kind::kString) misfit();
      return String(value);
    }
    if (name == "bool") {
      if (value.kind != Kind::kBool) misfit();
      return Bool(value);
    }
    if (name == "int") {
      int64_t number = 0;
      if (!SignedFits(value, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max(), number)) {
        misfit();
      }
      return Int(value, static_cast<int32_t>(number));
    }
    if (name == "int64") {
      int64_t number = 0;
      // With the full int64 limits the range test cannot fail; what is refused here is a
      // non-integer or an unsigned number above 9223372036854775807.
      if (!SignedFits(value, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), number)) {
        misfit();
      }
      ValueHolder made;
      Guard(value.offset, [&] {
        factory_->CreateInt64Value(made.Out());
        // The overload of SetValue follows the argument's type, so `number` must stay an int64_t
        // here and the cast to uint32_t must stay in the word32 case.
        made->SetValue(number);
      });
      return made;
    }
    if (name == "word32") {
      // 4294967295 fits and 4294967296 does not; a kSigned item is refused whatever its number.
      if (value.kind != Kind::kUnsigned ||
          value.unsigned_number > std::numeric_limits<uint32_t>::max()) {
        misfit();
      }
      ValueHolder made;
      Guard(value.offset, [&] {
        factory_->CreateWord32Value(made.Out());
        made->SetValue(static_cast<uint32_t>(value.unsigned_number));
      });
      return made;
    }
    if (name == "node") {
      if (value.kind != Kind::kObject) misfit();
      // Calls Node directly, without asking IsTyped about the inner object. So {"$type": "node",
      // "value": {"$type": 1, "value": 2}} gives a node holding two integers named "$type" and
      // "value".
      return Node(value);
    }
    if (name == "array") {
      if (value.kind != Kind::kArray) misfit();
      return Array(value);
    }
    if (name == "empty") {
      if (value.kind != Kind::kNull) misfit();
      return Empty(value);
    }
    Refuse(type.offset, "unknown \"$type\" \"" + name + "\"");
  }

  static bool SignedFits(const JsonItem& item, int64_t low, int64_t high, int64_t& number) {
    if (item.kind == Kind::kSigned) {
      number = item.signed_number;
    } else if (item.kind == Kind::kUnsigned &&
               item.unsigned_number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      number = static_cast<int64_t>(item.unsigned_number);
    } else {
      return false;
    }
    return number >= low && number <= high;
  }

  static std::string Spelling(const JsonItem& item) {
    return item.kind == Kind::kSigned ? std::to_string(item.signed_number)
                                      : std::to_string(item.unsigned_number);
  }

  ValueHolder String(const JsonItem& item) {
    const std::u16string wide = qv::FromUtf8(item.text);
    ValueHolder made;
    Guard(item.offset, [&] {
      factory_->CreateStringValue(made.Out());
      made->SetValue(wide.c_str());
    });
    return made;
  }
  ValueHolder Bool(const JsonItem& item) {
    ValueHolder made;
    Guard(item.offset, [&] {
      factory_->CreateBoolValue(made.Out());
      // A boolean crosses the host interface as an int32_t; ValueToJson reads any nonzero number
      // back as true.
      made->SetValue(int32_t{item.boolean ? 1 : 0});
    });
    return made;
  }
  ValueHolder Int(const JsonItem& item, int32_t number) {
    ValueHolder made;
    Guard(item.offset, [&] {
      factory_->CreateIntValue(made.Out());
      made->SetValue(number);
    });
    return made;
  }
  ValueHolder Array(const JsonItem& item) {
    // Host arrays are sized and indexed by int32_t; this check is what makes the two casts below
    // keep their value.
    if (item.elements.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
      Refuse(item.offset, "array too long");
    }
    qv::Holder<QVPAR::ParamArray> array;
    Guard(item.offset, [&] {
      factory_->CreateArrayValue(array.Out());
      array->SetSize(static_cast<int32_t>(item.elements.size()));
    });
    for (std::size_t i = 0; i < item.elements.size(); ++i) {
      // Built outside Guard, since a nested refusal already carries its own position. If it
      // throws, the holder releases the partly filled array.
      ValueHolder element = Value(item.elements[i]);
      Guard(item.elements[i].offset,
            [&] { array->SetAt(static_cast<int32_t>(i), element.Get()); });
    }
    // Detach gives up the array's reference and the new holder takes it over, so the count does
    // not change.
    return ValueHolder(array.Detach());
  }
  // The factory makes no empty value; an array element never stored reads back as one.
  ValueHolder Empty(const JsonItem& item) {
    ValueHolder made;
    Guard(item.offset, [&] {
      qv::Holder<QVPAR::ParamArray> scratch;
      factory_->CreateArrayValue(scratch.Out());
      scratch->SetSize(1);
      scratch->GetAt(0, made.Out());
    });
    // The value comes from how the host treats an unset element, so its type is checked before it
    // is used as an empty one.
    if (made->GetType() != QVPAR::TypeEmpty) Refuse(item.offset, "this host has no empty value");
    return made;
  }

  // Runs host calls for the item at `offset`; a host refusal becomes an InputError there.
  template <class Block>
  void Guard(std::size_t offset, Block&& block) {
    try {
      block();
    } catch (QVERR::Error* error) {
      // The holder takes over the thrown error and releases it when Refuse throws out of this
      // handler. A null error reads "no error", and an error without a message gives empty text.
      // Exceptions of other types pass through Guard unchanged.
      qv::Holder<QVERR::Error> held(error);
      const std::string text =
          held ? qv::ToUtf8(held->GetMsg() != nullptr ? held->GetMsg() : u"") : "no error";
      Refuse(offset, "the host refused the value: " + text);
    }
  }

  const std::string& display_name_;
  std::string_view text_;
  QVPAR::ValuesFactory* factory_;
};

json Typed(const char* type, json value) {
  json typed = json::object();
  typed[kTypeKey] = type;
  typed[kValueKey] = std::move(value);
  return typed;
}

}  // namespace

std::string DisplayName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string ReadInputFile(const std::string& path) {
  const std::string name = DisplayName(path);
  // A folder opens on some systems and not on others; it is refused alike everywhere.
  std::error_code ignored;
  // With an error_code, a missing path gives false instead of throwing, and the open below reports
  // it.
  if (path != "-" && std::filesystem::is_directory(qv::FilePath(path), ignored)) {
    throw InputError(name + ": cannot read: " + std::strerror(EISDIR));
  }
  std::FILE* file = path == "-" ? stdin : qv::OpenFile(path, "rb");
  if (file == nullptr) throw InputError(name + ": cannot open: " + std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  // At exactly 64 MiB the loop reads once more, which tells a file of that size, accepted, from a
  // longer one, refused. At most one buffer beyond the limit is kept.
  while (bytes.size() <= kMaxTreeFileBytes &&
         (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  if (file != stdin) std::fclose(file);
  if (failed) throw InputError(name + ": cannot read: " + std::strerror(error));
  if (bytes.size() > kMaxTreeFileBytes) {
    throw InputError(name + ": larger than " + std::to_string(kMaxTreeFileBytes >> 20) +
                     " MiB, the most a tree file may be");
  }
  return bytes;
}

HostTree ReadTree(const std::string& display_name, std::string_view text,
                  QVPAR::ValuesFactory* factory) {
  JsonItem root;
  JsonFault fault;
  // Made before parsing because its Refuse also formats the parser's faults.
  TreeBuilder builder(display_name, text, factory);
  if (!ParseJsonDocument(text, root, fault)) builder.Refuse(fault.offset, fault.message);
  HostTree tree;
  // The root goes straight to Node, so a top-level object with just "$type" and "value" is an
  // ordinary node. NodeToJson matches this by writing the root without a typed wrapper.
  tree.root_value = builder.Node(root);
  tree.root_value->GetValue(&tree.root);
  return tree;
}

namespace {

// Throws TooDeepError when an object or array at nesting `level` is more than a file may hold.
void CheckLevel(std::size_t level) {
  // A level equal to kMaxNesting is still allowed.
  if (level > kMaxNesting) {
    throw TooDeepError("objects and arrays nested deeper than " + std::to_string(kMaxNesting) +
                       " levels");
  }
}

// The members of `node`, in name order, as an object at nesting `level`.
json NodeBody(QVPAR::ParamNode* node, const QVPAR::NameList& names, std::size_t level) {
  CheckLevel(level);
  json object = json::object();
  for (const std::u16string& name : names) {
    qv::Holder<QVPAR::ParamValue> value;
    // A name the lookup does not find is left out of the object.
    if (!node->LookupValue(name.c_str(), value.Out())) continue;
    // Only objects and arrays check their level, so a string or int directly inside an object at
    // level kMaxNesting is still written.
    object.emplace(qv::ToUtf8(name), ValueToJson(value.Get(), level + 1));
  }
  return object;
}

// The writer's counterpart of IsTyped: a node with these names, written plainly, would be read
// back as a typed value.
bool NamesLookTyped(const QVPAR::NameList& names) {
  if (names.size() != 2) return false;
  const bool type_first = names[0] == u"$type";
  return (type_first && names[1] == u"value") || (names[0] == u"value" && names[1] == u"$type");
}

}  // namespace

json ValueToJson(QVPAR::ParamValue* value, std::size_t level) {
  switch (value->GetType()) {
    case QVPAR::TypeEmpty:
      return nullptr;
    case QVPAR::TypeString: {
      const char16_t* text = nullptr;
      value->GetValue(&text);
      return qv::ToUtf8(text != nullptr ? text : u"");
    }
    case QVPAR::TypeBool: {
      int32_t flag = 0;
      value->GetValue(&flag);
      return flag != 0;
    }
    case QVPAR::TypeInt: {
      int32_t number = 0;
      value->GetValue(&number);
      return number;
    }
    case QVPAR::TypeInt64: {
      // The typed form is an object itself, so an int64 or word32 takes up a nesting level where
      // an int does not.
      CheckLevel(level);
      int64_t number = 0;
      value->GetValue(&number);
      return Typed("int64", number);
    }
    case QVPAR::TypeWord32: {
      CheckLevel(level);
      uint32_t number = 0;
      value->GetValue(&number);
      return Typed("word32", number);
    }
    case QVPAR::TypeNode: {
      QVPAR::ParamNode* node = nullptr;
      value->GetValue(&node);
      QVPAR::NameList names;
      node->GetNames(names);
      // A node whose names are "$type" and "value" is written inside a typed object, one level
      // deeper.
      if (!NamesLookTyped(names)) return NodeBody(node, names, level);
      CheckLevel(level);
      // For such a node at level 2, the wrapper is level 2, the body level 3, and its members
      // start at level 4.
      return Typed("node", NodeBody(node, names, level + 1));
    }
    case QVPAR::TypeArray: {
      CheckLevel(level);
      auto* array = static_cast<QVPAR::ParamArray*>(value);
      json elements = json::array();
      const int32_t size = array->GetSize();
      for (int32_t i = 0; i < size; ++i) {
        qv::Holder<QVPAR::ParamValue> element;
        array->GetAt(i, element.Out());
        elements.push_back(ValueToJson(element.Get(), level + 1));
      }
      return elements;
    }
    default:
      throw std::runtime_error("a value of kind " + std::to_string(value->GetType()) +
                               " has no form in a tree file");
  }
}

json NodeToJson(QVPAR::ParamNode* node, std::size_t level) {
  QVPAR::NameList names;
  node->GetNames(names);
  return NodeBody(node, names, level);
}

std::string FormatDocument(const json& document) { return document.dump(2) + "\n"; }

// dump() escapes line breaks inside strings, so the result stays on one line whatever the values
// hold.
std::string FormatLine(const json& document) { return document.dump(); }

}  // namespace qvhost
