// What the command files share: a request's arguments once checked, and a command's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "host/qvpar.h"
#include "qvhost/commands.h"
#include "hostkit/events.h"
#include "hostkit/host_session.h"
#include "hostkit/plugin.h"
#include "qvhost/tree_file.h"

namespace qvhost {

// A usage error found before anything runs; `what()` is the one-line message.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of `set` or the default of `get`, read as the kind names it.
struct ScalarArgument {
  int32_t int_value = 0;     // "int", and "bool" as 1 or 0
  int64_t int64_value = 0;   // "int64"
  uint32_t word32_value = 0; // "word32"
  std::u16string text;       // "string"
};

// A request's arguments, converted and checked.
struct Prepared {
  std::u16string path;
  std::u16string name;
  std::u16string call_name;
  ScalarArgument value;
  std::unique_ptr<hostkit::Plugin> plugin;
};

// What a command produced: its exit status and, when `write` is set, the text for the output.
// When the text could not be formed, `refusal` is the one-line message and `refusal_status` the
// exit status it gives; nothing is written then.
struct Outcome {
  int status = kExitDone;
  bool write = false;
  std::string text;
  std::string refusal;
  int refusal_status = kExitDone;
};

// Sets `outcome.text` to what `form` gives. A result nested deeper than a tree file may be
// (TooDeepError) becomes a refusal with `too_deep_status`; any other failure a refusal with
// kExitOutput.
template <class Form>
void FormText(Outcome& outcome, int too_deep_status, Form&& form) noexcept;

// UTF-8 text from the command line as UTF-16. Throws UsageError naming `what` when it is not
// valid UTF-8.
std::u16string WideArgument(const std::string& text, const char* what);
// Reads `text` as `kind` names it. Throws UsageError naming `what` when it does not fit.
ScalarArgument ParseScalar(const std::string& kind, const std::string& text, const char* what);

// The bodies of the commands. Each arms `session` just before the plug-in or the operation is
// called and disarms it when it returns; `root` is borrowed.
Outcome RunPlugin(const Request& request, Prepared& prepared, hostkit::EventLog& log,
                  hostkit::HostSession& session, QVPAR::ParamNode* root);
Outcome RunTreeCommand(const Request& request, Prepared& prepared, hostkit::EventLog& log,
                       hostkit::HostSession& session, QVPAR::ParamNode* root);

template <class Form>
void FormText(Outcome& outcome, int too_deep_status, Form&& form) noexcept {
  try {
    outcome.text = form();
  } catch (const TooDeepError& error) {
    outcome.refusal = std::string("the result has ") + error.what() + "; nothing written";
    outcome.refusal_status = too_deep_status;
  } catch (const std::bad_alloc&) {
    outcome.refusal = "out of memory while writing the result";
    outcome.refusal_status = kExitOutput;
  } catch (const std::exception& error) {
    outcome.refusal = std::string("cannot write the result: ") + error.what();
    outcome.refusal_status = kExitOutput;
  }
  if (!outcome.refusal.empty()) {
    outcome.write = false;
    outcome.text.clear();
  }
}

}  // namespace qvhost
