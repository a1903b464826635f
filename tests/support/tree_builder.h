// Building and reading host parameter trees in tests, straight through the host interfaces.
//
//   qvtest::Tree tree;
//   tree.root().Int(u"NumParts", 2).Str(u"Name", u"x");
//   tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", u"Hello");
//   EXPECT_EQ(tree.Render(), "{NumParts: int 2, Name: str \"x\", MESSAGE_ATTRIBUTES: {...}}");
//
// Every call here is a counted host call, so set up trees before arming a fault and disarm
// before reading them back. Host failures pass through as thrown QVERR::Error*.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"

namespace qvtest {

class Array;

// A borrowed node and the factory that makes its new values. Cheap to copy; valid while the
// tree that holds the node lives.
class Node {
 public:
  Node(QVPAR::ValuesFactory* factory, QVPAR::ParamNode* node) : factory_(factory), node_(node) {}

  QVPAR::ParamNode* get() const { return node_; }

  // Add a new value under `name` (AddValue: a present name throws the host's 1043).
  Node& Int(const std::u16string& name, int32_t value);
  Node& Str(const std::u16string& name, const std::u16string& value);
  Node& Bool(const std::u16string& name, bool value);
  Node& Int64(const std::u16string& name, int64_t value);
  Node& Word32(const std::u16string& name, uint32_t value);
  Node& Value(const std::u16string& name, QVPAR::ParamValue* value);  // borrowed
  Node AddNode(const std::u16string& name);
  Array AddArray(const std::u16string& name, int32_t size);

  // Reading. TypeOf gives -1 for an absent name; the others throw the host's error for an
  // absent name or a value of another kind.
  bool Has(const std::u16string& name) const;
  int32_t TypeOf(const std::u16string& name) const;
  int32_t IntAt(const std::u16string& name) const;
  std::u16string StrAt(const std::u16string& name) const;
  Node NodeAt(const std::u16string& name) const;
  Array ArrayAt(const std::u16string& name) const;
  std::vector<std::u16string> Names() const;

 private:
  QVPAR::ValuesFactory* factory_;
  QVPAR::ParamNode* node_;
};

// A borrowed array, as Node is.
class Array {
 public:
  Array(QVPAR::ValuesFactory* factory, QVPAR::ParamArray* array)
      : factory_(factory), array_(array) {}

  QVPAR::ParamArray* get() const { return array_; }

  // Store a new value at `index` (SetAt: an index outside the array throws).
  Array& Int(int32_t index, int32_t value);
  Array& Str(int32_t index, const std::u16string& value);
  Array& Bool(int32_t index, bool value);
  Node AddNode(int32_t index);
  Array AddArray(int32_t index, int32_t size);

  int32_t Size() const;
  int32_t TypeAt(int32_t index) const;

 private:
  QVPAR::ValuesFactory* factory_;
  QVPAR::ParamArray* array_;
};

// Owns a factory and a root node value; root() is the node a host hands the system.
class Tree {
 public:
  Tree();
  Node root() { return Node(factory_.Get(), root_node_); }
  QVPAR::ParamNode* node() const { return root_node_; }
  QVPAR::ValuesFactory* factory() const { return factory_.Get(); }
  std::string Render() const;

 private:
  qv::Holder<QVPAR::ValuesFactory> factory_;
  qv::Holder<QVPAR::ParamValue> root_;
  QVPAR::ParamNode* root_node_ = nullptr;
};

// Canonical text of a tree, for equality checks: a node is "{name: value, ...}" in GetNames
// order, an array "[value, ...]"; values are "int 3", "bool 1", "int64 -5", "word32 7",
// "str \"text\"" (UTF-8, with \" and \\ escaped), "empty", and "type N" for other codes.
std::string RenderNode(QVPAR::ParamNode* node);
std::string RenderValue(QVPAR::ParamValue* value);

}  // namespace qvtest
