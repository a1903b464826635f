// ParamHelper: typed, path-addressed access to a host parameter tree.
//
// Paths. The only separator is the backslash; there is no escape.
// - A container path names a container: empty for the helper's root node, else segments
//   "A\B\C" looked up from the root down, each in the container the one before it named.
// - A value path is a container path, one backslash and a value name: "\NumParts" is the value
//   NumParts of the root node, "A\B\V" the value V in node B of node A. It is split at its last
//   backslash. Inside an array, a name is an index read as the runtime's _wtoi reads it.
// - A container path walks through an array too: the segment after an array's name is an index
//   into it, read in the same way, and names the element at that index ("R\2\X" is the value X
//   of the node that is element 2 of the array R). An array is never looked into by name.
//
// Failures are thrown as `QVERR::Error*` carrying one reference, owned by the catcher. Errors
// raised here are of module "QVPAR": 1041 (no backslash in a value path, a container path that
// names a non-container, an array size asked of a node), 1042 (a getter's type differs),
// 1044 (a segment missing or not a container; a path operation on a helper that has no node,
// naming the path it was given). Host failures pass through unchanged.
//
// A ParamHelper borrows its root node (never counted) and owns one values factory. It keeps
// nothing from the tree between calls. Not thread-safe; use one per thread and tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "host/holder.h"
#include "host/qvpar.h"

// The kinds EnumValues visits, as bits of its mask. Other bits are ignored.
enum EnumMask : int32_t {
  MaskNode = 1,    // TypeNode
  MaskInt = 2,     // TypeInt
  MaskString = 4,  // TypeString
  MaskBool = 8,    // TypeBool
};

// Called by EnumValues for each selected value. `name` is the value's name in its node, or
// empty for an array element; `value` is borrowed for the call (AddRef to keep it). A failure the
// callback throws ends the enumeration and reaches the caller of EnumValues.
using EnumValuesCallback = void (*)(intptr_t context, const std::u16string& name,
                                    QVPAR::ParamValue* value);

class ParamHelper {
 public:
  // Borrows `node` as the root of every path and makes one values factory. Throws the host's
  // failure if the factory cannot be made.
  explicit ParamHelper(QVPAR::ParamNode* node);
  // The same with no root yet: path operations throw QVPAR 1044 until SetNode gives one.
  ParamHelper();
  // Releases the factory; the node is left alone.
  virtual ~ParamHelper();

  ParamHelper(const ParamHelper&) = delete;
  ParamHelper& operator=(const ParamHelper&) = delete;

  // Exchanges the root node; no reference is taken or dropped. The factory stays.
  void SetNode(QVPAR::ParamNode* node) noexcept { node_ = node; }
  QVPAR::ParamNode* GetNode() const noexcept { return node_; }

  // ---- Lookup. These catch nothing. ----

  // Fills `holder` (passed empty) with one reference to the value a value path names.
  void FindValue(const std::u16string& path, qv::Holder<QVPAR::ParamValue>& holder);
  // The same, reading `path` in place: its separators are cut and put back as GetIntValueIn
  // describes, so it holds the same text afterwards, also after a failure.
  void FindValueIn(std::u16string& path, qv::Holder<QVPAR::ParamValue>& holder);
  // The same over `length` code units at `path`, followed by a null (path[length] == 0).
  void FindValueIn(char16_t* path, std::size_t length, qv::Holder<QVPAR::ParamValue>& holder);
  // Resolves a container path: true with `*node` set for a node, false with `*array` set for an
  // array; both are set to null first. `keep` (emptied first) receives one reference to the
  // value that names the container, and stays empty for the empty path (the root node, which is
  // borrowed from whoever made the helper); the node or array is valid while `keep` holds it.
  bool FindContainer(const std::u16string& path, QVPAR::ParamNode** node,
                     QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep);
  // The same without a holder: the results are borrowed from the tree, valid only while their
  // container in the tree holds them. A host may hand out an array element never stored as a
  // value the array does not keep; through such an element the results are already gone.
  bool FindContainer(const std::u16string& path, QVPAR::ParamNode** node,
                     QVPAR::ParamArray** array);
  // Fills `holder` (emptied first) with one reference to the value that the last segment of a
  // container path names; leaves it empty for the empty path (the root node). Each descent into
  // a node goes through a temporary ParamHelper around that node, which makes and releases a
  // values factory of its own.
  void WalkPath(const std::u16string& path, qv::Holder<QVPAR::ParamValue>& holder);
  // The same, the value borrowed from its container in the tree (see FindContainer); null for
  // the empty path.
  QVPAR::ParamValue* WalkPath(const std::u16string& path);

  // ---- Typed getters. Each returns the value at a value path when it has exactly the
  // getter's type, and `def` otherwise; every failure is reported to the host (module "QVPAR")
  // and never reaches the caller, but for thrown objects that are no host error and no
  // standard exception. ----

  int32_t GetIntValue(std::u16string path, int32_t def);
  // GetIntValue for a caller that keeps its path: the same reads, reports and result, with the
  // path read where it stands instead of copied.
  int32_t GetIntValueAt(const std::u16string& path, int32_t def);
  // GetIntValue for a caller that lends its path to be written while it is read: each separator
  // that ends a segment is overwritten with a null while that segment is looked up, and put
  // back before the next step, so `path` holds the same text when the call returns. The same
  // reads, reports and result; no copy of the path is made.
  int32_t GetIntValueIn(std::u16string& path, int32_t def);
  // The same over `length` code units at `path`, followed by a null (path[length] == 0): for a
  // caller that composes its paths in a buffer of its own.
  int32_t GetIntValueIn(char16_t* path, std::size_t length, int32_t def);
  std::u16string GetStringValue(std::u16string path, std::u16string def);
  bool GetBoolValue(std::u16string path, bool def);
  int64_t GetInt64Value(std::u16string path, int64_t def);
  uint32_t GetWord32Value(std::u16string path, uint32_t def);
  // The node is borrowed from the tree.
  QVPAR::ParamNode* GetNodeValue(std::u16string path, QVPAR::ParamNode* def);

  // ---- Storing. ----

  // Stores `value` (borrowed; the container takes its own reference) at a value path, into a
  // container that must exist. In a node, a present name is replaced when `overwrite` is set
  // (the refused add is still reported) and is the host's 1043 otherwise. In an array, the name
  // is an index and `overwrite` plays no part. Throws on failure.
  void PutValue(const std::u16string& path, QVPAR::ParamValue* value, bool overwrite);

  // Make a new value of their kind and store it with PutValue. Throw on failure.
  void SetStringValue(std::u16string path, std::u16string value, bool overwrite);
  void SetBoolValue(std::u16string path, bool value, bool overwrite);
  void SetIntValue(std::u16string path, int32_t value, bool overwrite);
  void SetInt64Value(std::u16string path, int64_t value, bool overwrite);
  void SetWord32Value(std::u16string path, uint32_t value, bool overwrite);

  // Put a new empty node, or a new array of `count` elements, under `name` (an index in an
  // array) in the container at `container`. No overwrite. Failures of the lookup and the store
  // are reported to the host and thrown on.
  void AddNodeValue(std::u16string container, std::u16string name);
  void AddArrayValue(std::u16string container, std::u16string name, int32_t count);

  // ---- Enumeration. These catch nothing. ----

  // Calls `callback` with `context` for each value directly in the container whose kind is
  // selected by `mask` (see EnumMask), in the node's name order or the array's index order.
  // Every value is fetched and typed, selected or not. A node's names are listed once, before
  // the visit; a listed name that the node no longer holds is skipped. An array's size is asked
  // again before each element, so a callback that resizes the array changes how far the visit
  // goes. A null callback visits nothing.
  void EnumValues(std::u16string container, int32_t mask, intptr_t context,
                  EnumValuesCallback callback);
  // The size of the array at `container`; QVPAR 1041 when it names a node.
  int32_t GetArraySize(std::u16string container);

 private:
  // Throws QVPAR 1044 naming `path` when the helper has no node.
  void RequireNode(const char16_t* path) const;
  // FindContainer over a view of a container path, `keep` as there.
  bool FindContainerIn(std::u16string_view path, QVPAR::ParamNode** node,
                       QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep);
  // The walk and type check of FindContainerIn over a writable, non-empty container path
  // (`text[length]` is a null); `*node`, `*array` and `keep` must be empty.
  bool FindContainerAt(char16_t* text, std::size_t length, QVPAR::ParamNode** node,
                       QVPAR::ParamArray** array, qv::Holder<QVPAR::ParamValue>& keep);
  // WalkPath over a writable copy of a non-empty container path: `text[length]` is a null.
  // Gives one reference to the value found. Separators are overwritten with nulls while a
  // segment is looked up and restored after it, also while a failure passes.
  qv::Holder<QVPAR::ParamValue> WalkSegments(char16_t* text, std::size_t length);

  QVPAR::ParamNode* node_ = nullptr;
  qv::Holder<QVPAR::ValuesFactory> factory_;
};

// Prints the tree of `source` to standard output, one line per value, as UTF-8 bytes or, when
// standard output is already wide-oriented, as wide characters (qv::WidePrintf); 64-bit integers,
// words and kinds outside the known codes print no line, a string value with no text prints as
// empty text. When `source` has no node, writes "Not assign !\n" to `stream` instead and nothing
// to standard output. Host failures pass through; lines printed before one stay printed.
void DumpTree(std::wostream& stream, ParamHelper& source);
// Prints the entries of `node` at `depth` (1 for the root's entries) and, depth-first, those of
// its nested nodes. A nested node's header line is printed before the node is read.
void DumpNode(uint32_t depth, QVPAR::ParamNode* node);
