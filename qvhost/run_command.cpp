// `run`: the plug-in's three entries called as the mail host calls them.
#include "qvhost/commands_internal.h"
#include "qvhost/tree_file.h"

namespace qvhost {

Outcome RunPlugin(const Request&, Prepared& prepared, hostkit::EventLog& log, hostkit::HostSession& session,
                  QVPAR::ParamNode* root) {
  const hostkit::PluginEntries& entries = prepared.plugin->entries();
  int32_t call_code = 0;
  bool escaped = false;
  const auto entry = [&](const char* name, auto&& invoke) {
    int32_t code = 0;
    if (hostkit::RunLoggingThrown(log, name, [&] { code = invoke(); })) {
      log.Result(name, code);
    } else {
      escaped = true;
    }
    return code;
  };

  session.Arm();
  entry("initialise", [&] { return entries.initialise(); });
  call_code = entry("call", [&] {
    return entries.call(nullptr, prepared.call_name.c_str(), nullptr, root);
  });
  entry("deinitialise", [&] { return entries.deinitialise(); });
  session.Disarm();

  Outcome outcome;
  outcome.status = escaped ? kExitBroken : call_code == 100 ? kExitDone : kExitFailed;
  outcome.write = true;
  // The plug-in has run: a tree it made too deep for a file is a failure to write the result.
  FormText(outcome, kExitOutput, [&] { return FormatDocument(NodeToJson(root)); });
  return outcome;
}

}  // namespace qvhost
