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

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/holder.h"
#include "host/qvpar.h"

namespace qvhost {

// Bad input: `what()` is the whole one-line message, naming the file and, for JSON, the line
// and column.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name a path is shown under in messages: "<stdin>" for "-", else the path as given.
std::string DisplayName(const std::string& path);

// Reads the whole file at `path` ("-" for standard input) as bytes. Throws InputError when it is
// missing or unreadable.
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

// The JSON form of a value or a node. Host failures pass through; a value of a kind the format
// has no form for throws std::runtime_error.
nlohmann::ordered_json ValueToJson(QVPAR::ParamValue* value);
nlohmann::ordered_json NodeToJson(QVPAR::ParamNode* node);

// A JSON form as the tree file writes it: indented by two blanks, UTF-8, "\n" at the end.
std::string FormatDocument(const nlohmann::ordered_json& document);
// A JSON form on one line, without the line break.
std::string FormatLine(const nlohmann::ordered_json& document);

}  // namespace qvhost
