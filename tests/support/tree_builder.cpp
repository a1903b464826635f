/*
 * Builds and reads parameter trees through the host's own interfaces, and renders them as text.
 * New values are made by the factory, held only while they are being stored, and from then on kept
 * alive by the tree. Node and Array therefore carry plain borrowed pointers. Rendering recurses:
 * RenderNode calls RenderValue for each name, which calls back for nodes and itself for array
 * elements.
 */
#include "tests/support/tree_builder.h"

#include "runtime/wide.h"

namespace qvtest {
namespace {

using Value = qv::Holder<QVPAR::ParamValue>;

// Like the two makers below, sets the value exactly once and before it is stored, which strict
// mode demands.
Value MakeInt(QVPAR::ValuesFactory* factory, int32_t number) {
  Value value;
  factory->CreateIntValue(value.Out());
  value->SetValue(number);
  return value;
}

Value MakeStr(QVPAR::ValuesFactory* factory, const std::u16string& text) {
  Value value;
  factory->CreateStringValue(value.Out());
  value->SetValue(text.c_str());
  return value;
}

Value MakeBool(QVPAR::ValuesFactory* factory, bool flag) {
  Value value;
  factory->CreateBoolValue(value.Out());
  // The host takes a bool as an int32, and strict mode accepts only 1 or 0.
  value->SetValue(static_cast<int32_t>(flag ? 1 : 0));
  return value;
}

// An absent name makes GetValue throw, unlike LookupValue, which reports it by returning false.
Value Get(QVPAR::ParamNode* node, const std::u16string& name) {
  Value value;
  node->GetValue(name.c_str(), value.Out());
  return value;
}

// The node returned is borrowed from the value and must not be used after the last reference to
// that value is gone. A value of another kind makes the host throw.
QVPAR::ParamNode* NodeOf(QVPAR::ParamValue* value) {
  QVPAR::ParamNode* node = nullptr;
  value->GetValue(&node);
  return node;
}

void AppendQuoted(std::string& out, const char16_t* text) {
  out += '"';
  for (char c : qv::ToUtf8(text)) {
    // Working byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80 or
    // above, so none can be mistaken for a quote or a backslash.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

Node& Node::Int(const std::u16string& name, int32_t value) {
  // The temporary holder lives to the end of the full expression, so the value is still alive
  // while it is being added, and is released if the add throws.
  return Value(name, MakeInt(factory_, value).Get());
}
Node& Node::Str(const std::u16string& name, const std::u16string& value) {
  return Value(name, MakeStr(factory_, value).Get());
}
Node& Node::Bool(const std::u16string& name, bool value) {
  return Value(name, MakeBool(factory_, value).Get());
}
Node& Node::Int64(const std::u16string& name, int64_t value) {
  // Needs the qualified name, because inside Node a plain Value means the member function.
  qvtest::Value made;
  factory_->CreateInt64Value(made.Out());
  made->SetValue(value);
  return Value(name, made.Get());
}
Node& Node::Word32(const std::u16string& name, uint32_t value) {
  qvtest::Value made;
  factory_->CreateWord32Value(made.Out());
  made->SetValue(value);
  return Value(name, made.Get());
}
Node& Node::Value(const std::u16string& name, QVPAR::ParamValue* value) {
  node_->AddValue(name.c_str(), value);
  return *this;
}
Node Node::AddNode(const std::u16string& name) {
  qvtest::Value made;
  factory_->CreateNodeValue(made.Out());
  Value(name, made.Get());
  // The node stays valid after made lets go, since the parent now holds the value.
  return Node(factory_, NodeOf(made.Get()));
}
Array Node::AddArray(const std::u16string& name, int32_t size) {
  qv::Holder<QVPAR::ParamArray> made;
  factory_->CreateArrayValue(made.Out());
  // Sized before it is stored; elements not set afterwards read as empty.
  made->SetSize(size);
  Value(name, made.Get());
  return Array(factory_, made.Get());
}

bool Node::Has(const std::u16string& name) const {
  qvtest::Value value;
  return node_->LookupValue(name.c_str(), value.Out());
}
int32_t Node::TypeOf(const std::u16string& name) const {
  qvtest::Value value;
  // Checked first so that an absent name gives -1 and not an error.
  if (!node_->LookupValue(name.c_str(), value.Out())) return -1;
  return value->GetType();
}
int32_t Node::IntAt(const std::u16string& name) const {
  int32_t number = 0;
  Get(node_, name)->GetValue(&number);
  return number;
}
std::u16string Node::StrAt(const std::u16string& name) const {
  const char16_t* text = nullptr;
  // Held by name so that the text stays alive until it has been copied into the returned string.
  qvtest::Value value = Get(node_, name);
  value->GetValue(&text);
  return text;
}
Node Node::NodeAt(const std::u16string& name) const {
  // The node lives as long as its value, which the tree holds.
  return Node(factory_, NodeOf(Get(node_, name).Get()));
}
Array Node::ArrayAt(const std::u16string& name) const {
  qvtest::Value value = Get(node_, name);
  if (value->GetType() != QVPAR::TypeArray) {
    // Asks the value for a kind it does not have, for the host's own wrong-kind error.
    NodeOf(value.Get());
  }
  return Array(factory_, static_cast<QVPAR::ParamArray*>(value.Get()));
}
std::vector<std::u16string> Node::Names() const {
  // Starts empty, as strict mode refuses a list that already has names.
  QVPAR::NameList names;
  node_->GetNames(names);
  return names;
}

Array& Array::Int(int32_t index, int32_t value) {
  // SetAt overwrites whatever the index held, so unlike adding to a node, storing twice at one
  // index is no error by itself.
  array_->SetAt(index, MakeInt(factory_, value).Get());
  return *this;
}
Array& Array::Str(int32_t index, const std::u16string& value) {
  array_->SetAt(index, MakeStr(factory_, value).Get());
  return *this;
}
Array& Array::Bool(int32_t index, bool value) {
  array_->SetAt(index, MakeBool(factory_, value).Get());
  return *this;
}
Node Array::AddNode(int32_t index) {
  Value made;
  factory_->CreateNodeValue(made.Out());
  array_->SetAt(index, made.Get());
  return Node(factory_, NodeOf(made.Get()));
}
Array Array::AddArray(int32_t index, int32_t size) {
  qv::Holder<QVPAR::ParamArray> made;
  factory_->CreateArrayValue(made.Out());
  // A new array must get its size before elements can be stored through the Array returned.
  made->SetSize(size);
  array_->SetAt(index, made.Get());
  return Array(factory_, made.Get());
}
int32_t Array::Size() const { return array_->GetSize(); }
int32_t Array::TypeAt(int32_t index) const {
  Value value;
  array_->GetAt(index, value.Out());
  return value->GetType();
}

Tree::Tree() {
  QVPAR_CreateValuesFactory(factory_.Out());
  factory_->CreateNodeValue(root_.Out());
  // root_node_ is borrowed from root_, which the tree holds for its whole life.
  root_node_ = NodeOf(root_.Get());
}

std::string Tree::Render() const { return RenderNode(root_node_); }

std::string RenderNode(QVPAR::ParamNode* node) {
  QVPAR::NameList names;
  node->GetNames(names);
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // The holder returned by Get lives until the end of this statement, so the value outlasts its
    // rendering.
    out += qv::ToUtf8(names[i]) + ": " + RenderValue(Get(node, names[i]).Get());
  }
  return out + "}";
}

std::string RenderValue(QVPAR::ParamValue* value) {
  const int32_t type = value->GetType();
  switch (type) {
    case QVPAR::TypeEmpty:
      return "empty";
    case QVPAR::TypeString: {
      const char16_t* text = nullptr;
      value->GetValue(&text);
      std::string out = "str ";
      AppendQuoted(out, text);
      return out;
    }
    case QVPAR::TypeBool:
    case QVPAR::TypeInt: {
      int32_t number = 0;
      value->GetValue(&number);
      // The parentheses are needed because + binds tighter than the conditional. A bool shows its
      // number, so true gives "bool 1".
      return (type == QVPAR::TypeBool ? "bool " : "int ") + std::to_string(number);
    }
    case QVPAR::TypeInt64: {
      int64_t number = 0;
      value->GetValue(&number);
      return "int64 " + std::to_string(number);
    }
    case QVPAR::TypeWord32: {
      uint32_t number = 0;
      value->GetValue(&number);
      return "word32 " + std::to_string(number);
    }
    case QVPAR::TypeNode:
      return RenderNode(NodeOf(value));
    case QVPAR::TypeArray: {
      // An array is itself a value, so it is reached by a cast and not through GetValue; the case
      // label makes the cast valid.
      auto* array = static_cast<QVPAR::ParamArray*>(value);
      std::string out = "[";
      const int32_t size = array->GetSize();
      for (int32_t i = 0; i < size; ++i) {
        if (i > 0) out += ", ";
        // A fresh holder for each element releases it before the next is fetched, so rendering
        // leaves no references behind.
        Value element;
        array->GetAt(i, element.Out());
        out += RenderValue(element.Get());
      }
      return out + "]";
    }
    default:
      return "type " + std::to_string(type);
  }
}

}  // namespace qvtest
