#include "qvhost/commands.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostkit/atomic_output.h"
#include "qvhost/commands_internal.h"
#include "qvhost/tree_file.h"
#include "runtime/files.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace qvhost {
namespace {

template <class Number>
bool ParseDecimal(const std::string& text, Number& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end && !text.empty();
}

void Prepare(const Request& request, Prepared& prepared) {
  const std::string& command = request.command;
  if (command == "get" || command == "set") {
    prepared.path = WideArgument(request.path, "PATH");
  } else if (command != "run" && command != "dump") {
    prepared.path = WideArgument(request.path, "CONTAINER");
  }
  if (command == "add-node" || command == "add-array") {
    prepared.name = WideArgument(request.name, "NAME");
  }
  if (command == "set") {
    prepared.value = ParseScalar(request.kind, request.value, "VALUE");
  }
  if (command == "get" && request.has_default) {
    if (request.kind == "node") throw UsageError("get: --default does not go with --as node");
    prepared.value = ParseScalar(request.kind, request.value, "--default");
  }
  if (command == "run") {
    prepared.call_name = WideArgument(request.call_name, "--command");
    prepared.plugin_path = request.plugin;
    if (prepared.plugin_path.empty()) {
      const char* from_environment = std::getenv("QVHOST_PLUGIN");
      prepared.plugin_path = from_environment != nullptr && *from_environment != '\0'
                                 ? from_environment
                                 : hostkit::DefaultPluginPath();
    }
    try {
      prepared.library = hostkit::LoadPluginLibrary(prepared.plugin_path);
      prepared.entries = hostkit::FindEntries(*prepared.library, prepared.plugin_path);
    } catch (const std::runtime_error& error) {
      throw UsageError(error.what());
    }
  }
}

// Runs the command on its tree; everything of the host is released when it returns.
int RunOnTree(const Request& request, Prepared& prepared, hostkit::EventLog& log, hostkit::Output& output,
              HostTree loaded) {
  Outcome outcome;
  {
    HostTree tree = std::move(loaded);
    hostkit::HostSession session(log, request.trace, request.fault, request.strict);
    if (request.command == "run") {
      outcome = RunPlugin(request, prepared, log, session, tree.root);
    } else {
      outcome = RunTreeCommand(request, prepared, log, session, tree.root);
    }
    if (outcome.write) output.Commit(outcome.text);
  }
  prepared.library.reset();
  const standin::LiveCounts counts = standin::GetLiveCounts();
  log.Audit(counts);
  return counts.AllZero() ? outcome.status : kExitBroken;
}

}  // namespace

std::u16string WideArgument(const std::string& text, const char* what) {
  try {
    return qv::FromUtf8(text);
  } catch (const std::invalid_argument&) {
    throw UsageError(std::string(what) + " is not valid UTF-8");
  }
}

ScalarArgument ParseScalar(const std::string& kind, const std::string& text, const char* what) {
  ScalarArgument value;
  bool fits = true;
  if (kind == "int") {
    fits = ParseDecimal(text, value.int_value);
  } else if (kind == "int64") {
    fits = ParseDecimal(text, value.int64_value);
  } else if (kind == "word32") {
    fits = ParseDecimal(text, value.word32_value);
  } else if (kind == "bool") {
    fits = text == "true" || text == "false";
    value.int_value = text == "true" ? 1 : 0;
  } else if (kind == "string") {
    value.text = WideArgument(text, what);
  } else {
    throw UsageError("unknown kind " + kind);
  }
  if (!fits) {
    throw UsageError(std::string(what) + " \"" + text + "\" is not " +
                     (kind == "bool" ? "true or false" : "a decimal " + kind));
  }
  return value;
}

int Execute(const Request& request) {
  Prepared prepared;
  HostTree tree;
  try {
    Prepare(request, prepared);
    const std::string text = ReadInputFile(request.tree);
    // The tree is read in full before anything is opened for writing.
    qv::Holder<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.Out());
    tree = ReadTree(DisplayName(request.tree), text, factory.Get());
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "qvhost: %s\n", error.what());
    return kExitUsage;
  }

  std::FILE* events = nullptr;
  if (!request.events.empty()) {
    events = qv::OpenFile(request.events, "wb");
    if (events == nullptr) {
      std::fprintf(stderr, "qvhost: %s: cannot write: %s\n", request.events.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
  }
  int status = kExitUsage;
  try {
    hostkit::Output output(request.out);
    hostkit::EventLog log(events);
    status = RunOnTree(request, prepared, log, output, std::move(tree));
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "qvhost: %s\n", error.what());
    status = kExitUsage;
  }
  if (events != nullptr) std::fclose(events);
  return status;
}

}  // namespace qvhost
