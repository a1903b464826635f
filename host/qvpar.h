// The host's parameter container service (module qvcp).
//
// Reference rules, which every operation below follows:
// - An out argument (`ParamValue** out` and the like) receives one counted reference that the
//   caller owns and releases. Whatever the out argument held before is overwritten.
// - A pointer given as a result (a string's text, a node value's node) is borrowed: it stays
//   valid while the value that gave it lives, and is never released.
// - Nodes are not counted. A node lives as long as the node value that holds it.
// - A value stored into a container is not handed over: the container takes a reference of its
//   own, and the caller still releases the caller's.
// - Every operation fails by throwing `QVERR::Error*` (see host/qverr.h); an operation with an
//   out argument either stores a value there or throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_export.h"
#include "host/qvbase.h"

namespace QVPAR {

// A value's kind, as its GetType gives it.
enum ValueType : int32_t {
  TypeEmpty = 0,
  TypeString = 1,
  TypeBool = 2,
  TypeInt = 3,
  TypeInt64 = 4,
  TypeWord32 = 5,
  TypeNode = 10,
  TypeArray = 11,
};

// The list that ParamNode::GetNames fills.
using NameList = std::vector<std::u16string>;

class ParamNode;

// A typed value. Each SetValue and GetValue overload serves the kinds named beside it and throws
// a host error for any other kind.
class QV_INTERFACE ParamValue : public QVSTD::QVBase {
 public:
  virtual int32_t GetType() = 0;

  virtual void SetValue(const char16_t* text) = 0;  // TypeString; copies the text.
  virtual void SetValue(int32_t value) = 0;         // TypeBool (1 or 0), TypeInt
  virtual void SetValue(int64_t value) = 0;         // TypeInt64
  virtual void SetValue(uint32_t value) = 0;        // TypeWord32

  virtual void GetValue(const char16_t** text) = 0;  // TypeString; borrowed text
  virtual void GetValue(int32_t* value) = 0;         // TypeBool (1 or 0), TypeInt
  virtual void GetValue(int64_t* value) = 0;         // TypeInt64
  virtual void GetValue(uint32_t* value) = 0;        // TypeWord32
  virtual void GetValue(ParamNode** node) = 0;       // TypeNode; borrowed node

 protected:
  ~ParamValue() = default;
};

// A value of TypeArray is itself the array: once GetType has answered TypeArray, the value may
// be converted to ParamArray with static_cast.
class QV_INTERFACE ParamArray : public ParamValue {
 public:
  virtual void SetSize(int32_t count) = 0;
  virtual int32_t GetSize() = 0;
  // Stores `value` at `index`; the array takes its own reference.
  virtual void SetAt(int32_t index, ParamValue* value) = 0;
  virtual void GetAt(int32_t index, ParamValue** out) = 0;

 protected:
  ~ParamArray() = default;
};

// A node of named values. Names are null-terminated wide strings compared code unit by code
// unit. Not counted: see the reference rules above.
class QV_INTERFACE ParamNode {
 public:
  // Adds `value` under `name`; throws an error with code 1043 when the name is present.
  virtual void AddValue(const char16_t* name, ParamValue* value) = 0;
  // Puts `value` in place of the one under `name`; throws when the name is absent.
  virtual void ReplaceValue(const char16_t* name, ParamValue* value) = 0;
  // Stores the value under `name` in `*out`; throws when the name is absent.
  virtual void GetValue(const char16_t* name, ParamValue** out) = 0;
  // Stores the value under `name` in `*out` and returns true, or stores null and returns false.
  virtual bool LookupValue(const char16_t* name, ParamValue** out) = 0;
  // Appends the node's names to `list`, which the caller passes empty, in the node's order.
  virtual void GetNames(NameList& list) = 0;

 protected:
  ~ParamNode() = default;
};

// Makes new values. Each operation stores a new value with one reference in `*out`; a new node
// value already holds a new, empty node.
class QV_INTERFACE ValuesFactory : public QVSTD::QVBase {
 public:
  virtual void CreateStringValue(ParamValue** out) = 0;
  virtual void CreateBoolValue(ParamValue** out) = 0;
  virtual void CreateIntValue(ParamValue** out) = 0;
  virtual void CreateInt64Value(ParamValue** out) = 0;
  virtual void CreateWord32Value(ParamValue** out) = 0;
  virtual void CreateNodeValue(ParamValue** out) = 0;
  virtual void CreateArrayValue(ParamArray** out) = 0;

 protected:
  ~ValuesFactory() = default;
};

}  // namespace QVPAR

// Stores a new values factory with one reference in `*out`, or throws.
QVCP_API void QVPAR_CreateValuesFactory(QVPAR::ValuesFactory** out);
