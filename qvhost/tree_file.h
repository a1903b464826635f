// The tree file: a parameter tree written as JSON, read into the host and written back.
//
// The top level is an object, the root node; member order is name order. A string, true/false,
// an integer of 32 bits, an object, an array and null are a string, boolean, integer, node,
// array and empty value. An object whose members are exactly "$type" and "value" is a typed
// value: "$type" is one of "string", "bool", "int", "int64", "word32", "node", "array",
// "empty", and "value" must fit it. The writer uses a typed form only where the plain form is
// missing (int64, word32) or would be read as something else (a node whose only names are
// "$type" and "value"), so reading and writing is lossless in both directions.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/holder.h"
#include "host/qvpar.h"
#include "qvhost/json_document.h"

namespace qvhost {

// Bad input: `what()` is the whole one-line message, naming the file and, for JSON, the line
// and column.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A result that would nest objects and arrays deeper than a tree file may (kMaxNesting):
// `what()` says so, without a position.
class TooDeepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest tree file read, in bytes: larger input (or endless input such as /dev/zero) is
// refused once this much has been read.
inline constexpr std::size_t kMaxTreeFileBytes = std::size_t{64} << 20;

// The name a path is shown under in messages: "<stdin>" for "-", else the path as given.
std::string DisplayName(const std::string& path);

// Reads the whole file at `path` ("-" for standard input) as bytes. Throws InputError when it is
// missing, unreadable or larger than kMaxTreeFileBytes.
std::string ReadInputFile(const std::string& path);

// A tree in the host: the root node value, owned, and its node, borrowed from it.
struct HostTree {
  qv::Holder<QVPAR::ParamValue> root_value;
  QVPAR::ParamNode* root = nullptr;
};

// Builds the tree that `text` describes with values made by `factory` (borrowed). Throws
// InputError, naming `display_name` and the line and column, for any text the format refuses,
// and when the host refuses a value; nothing of the tree is left alive then.
HostTree ReadTree(const std::string& display_name, std::string_view text,
                  QVPAR::ValuesFactory* factory);

// The JSON form of a value or a node whose form starts at nesting level `level` (the tree file's
// top-level object is level 1). Host failures pass through; a value of a kind the format has no
// form for throws std::runtime_error; a form that would nest objects and arrays deeper than
// kMaxNesting throws TooDeepError as soon as it gets there (so a tree of any depth is safe).
nlohmann::ordered_json ValueToJson(QVPAR::ParamValue* value, std::size_t level = 1);
nlohmann::ordered_json NodeToJson(QVPAR::ParamNode* node, std::size_t level = 1);

// A JSON form as the tree file writes it: indented by two blanks, UTF-8, "\n" at the end.
std::string FormatDocument(const nlohmann::ordered_json& document);
// A JSON form on one line, without the line break.
std::string FormatLine(const nlohmann::ordered_json& document);

}  // namespace qvhost
