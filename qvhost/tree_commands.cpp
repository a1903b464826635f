// The commands that run one operation of the parameter module on the tree: dump, get, set,
// add-node, add-array, enum and size.
#include <sstream>
#include <utility>
#include <vector>

#include "paramhelper/paramhelper.h"
#include "qvhost/commands_internal.h"
#include "qvhost/tree_file.h"
#include "runtime/wide.h"

namespace qvhost {
namespace {

using json = nlohmann::ordered_json;

json Typed(const char* type, json value) {
  json typed = json::object();
  typed["$type"] = type;
  typed["value"] = std::move(value);
  return typed;
}

// What an enumeration visited, each value kept with a reference of its own so that it is read
// only after the operation, outside the counted calls.
struct Visited {
  std::vector<std::pair<std::u16string, qv::Holder<QVPAR::ParamValue>>> values;
};

void Collect(intptr_t context, const std::u16string& name, QVPAR::ParamValue* value) {
  value->AddRef();
  reinterpret_cast<Visited*>(context)->values.emplace_back(name,
                                                           qv::Holder<QVPAR::ParamValue>(value));
}

// The value as the getter of the request's kind reads it; for "node", the node goes to `node`
// (borrowed from the tree) and is written out after the operation.
json Get(const Request& request, const Prepared& prepared, ParamHelper& helper,
         QVPAR::ParamNode*& node) {
  const std::u16string& path = prepared.path;
  const ScalarArgument& def = prepared.value;
  const std::string& kind = request.kind;
  if (kind == "int") return helper.GetIntValue(path, def.int_value);
  if (kind == "string") return qv::ToUtf8(helper.GetStringValue(path, def.text));
  if (kind == "bool") return helper.GetBoolValue(path, def.int_value != 0);
  if (kind == "int64") return Typed("int64", helper.GetInt64Value(path, def.int64_value));
  if (kind == "word32") return Typed("word32", helper.GetWord32Value(path, def.word32_value));
  node = helper.GetNodeValue(path, nullptr);
  return nullptr;
}

void Set(const Request& request, const Prepared& prepared, ParamHelper& helper) {
  const std::u16string& path = prepared.path;
  const ScalarArgument& value = prepared.value;
  const std::string& kind = request.kind;
  if (kind == "int") {
    helper.SetIntValue(path, value.int_value, request.overwrite);
  } else if (kind == "string") {
    helper.SetStringValue(path, value.text, request.overwrite);
  } else if (kind == "bool") {
    helper.SetBoolValue(path, value.int_value != 0, request.overwrite);
  } else if (kind == "int64") {
    helper.SetInt64Value(path, value.int64_value, request.overwrite);
  } else {
    helper.SetWord32Value(path, value.word32_value, request.overwrite);
  }
}

}  // namespace

Outcome RunTreeCommand(const Request& request, Prepared& prepared, hostkit::EventLog& log,
                       hostkit::HostSession& session, QVPAR::ParamNode* root) {
  const std::string& command = request.command;
  ParamHelper helper(root);
  Outcome outcome;
  outcome.write = true;
  json result;
  QVPAR::ParamNode* got_node = nullptr;
  Visited visited;
  int32_t size = 0;
  std::wostringstream unassigned;

  session.Arm();
  const bool done = hostkit::RunLoggingThrown(log, nullptr, [&] {
    if (command == "dump") {
      DumpTree(unassigned, helper);
    } else if (command == "get") {
      result = Get(request, prepared, helper, got_node);
    } else if (command == "set") {
      Set(request, prepared, helper);
    } else if (command == "add-node") {
      helper.AddNodeValue(prepared.path, prepared.name);
    } else if (command == "add-array") {
      helper.AddArrayValue(prepared.path, prepared.name, request.count);
    } else if (command == "enum") {
      helper.EnumValues(prepared.path, request.mask, reinterpret_cast<intptr_t>(&visited),
                        &Collect);
    } else {
      size = helper.GetArraySize(prepared.path);
    }
  });
  session.Disarm();

  outcome.status = done ? kExitDone : kExitFailed;
  if (command == "dump") {
    // The dump writes to standard output itself; only a helper without a node writes here.
    outcome.write = false;
  } else if (command == "get") {
    outcome.write = done;
    if (done) {
      FormText(outcome, kExitUsage, [&] {
        return FormatDocument(got_node != nullptr ? NodeToJson(got_node) : result);
      });
    }
  } else if (command == "enum") {
    // What was visited before a failure is still shown.
    FormText(outcome, kExitUsage, [&] {
      std::string lines;
      for (const auto& [name, value] : visited.values) {
        json line = json::object();
        line["name"] = qv::ToUtf8(name);
        line["value"] = ValueToJson(value.Get(), 2);
        lines += FormatLine(line) + "\n";
      }
      return lines;
    });
  } else if (command == "size") {
    outcome.write = done;
    outcome.text = std::to_string(size) + "\n";
  } else {
    // A change that would make the tree deeper than a tree file may be is refused: the tree
    // file it would write could not be read back.
    outcome.write = done;
    if (done) {
      FormText(outcome, kExitUsage, [&] { return FormatDocument(NodeToJson(root)); });
    }
  }
  return outcome;
}

}  // namespace qvhost
