// qvhost: runs the plug-in and the parameter module on parameter trees written as JSON.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <exception>
#include <new>
#include <limits>
#include <string>

#include "hostkit/help_format.h"
#include "hostkit/host_options.h"
#include "qvhost/commands.h"
#include "qvhost/sweep.h"
#include "runtime/console.h"

#ifndef QVHOST_VERSION
// Used when the build defines no version. A definition has to be a string, because --version
// appends it to a std::string.
#  define QVHOST_VERSION "0.0.0"
#endif

namespace {

using qvhost::Request;

// A name without dashes makes TREE a positional. Positionals are filled in the order they are
// added, so this has to be called before a command's other operands. The parse writes straight
// into `request`, which must therefore outlive it.
void AddTree(CLI::App& command, Request& request) {
  command.add_option("TREE", request.tree, "the tree file, - for standard input")
      ->type_name("FILE")
      ->required();
}

void AddOut(CLI::App& command, Request& request) {
  command.add_option("--out", request.out,
                     "write the tree to FILE, replacing it in one step (default: standard "
                     "output); may name TREE")
      ->type_name("FILE");
}

// A required operand of `command`, shown in the usage by its name alone.
template <class T>
void AddOperand(CLI::App& command, const std::string& name, T& target, const std::string& help) {
  // The empty type name keeps the usage from showing a type beside the operand. The parse converts
  // the text to T and refuses what does not fit, such as letters for COUNT.
  command.add_option(name, target, help)->type_name("")->required();
}

int Main(int argc, char** argv) {
  // One request serves all the subcommands in the loop below, and several bind the same field:
  // `value` is the default of `get` and the operand of `set`. That works because a single
  // subcommand is accepted per invocation.
  Request request;
  hostkit::HostOptionParser host_options;
  CLI::App app{"Runs the subject plug-in and the parameter module on parameter trees in JSON.",
               "qvhost"};
  hostkit::UseHelpFormatter(app);
  app.set_version_flag("--version", std::string("qvhost ") + QVHOST_VERSION);
  // Exactly one subcommand, no fewer and no more. Taking the front of the parsed list after the
  // parse relies on this.
  app.require_subcommand(1);
  // Options are "--name" alone on every platform: an absolute path such as /work/tree.json is
  // a file, never a Windows-style "/option". Subcommands take this from the app.
  app.allow_windows_style_options(false);

  // Subcommands copy settings from the app when they are created, so they are added only after the
  // app has been set up.
  CLI::App* run = app.add_subcommand(
      "run", "Load the plug-in, call its initialise, call and deinitialise entries on the tree, "
             "and write the tree after the call.");
  AddTree(*run, request);
  run->add_option("--command", request.call_name,
                  "the command passed to the call entry (default CHANGE_SUBJECT_FILTER)")
      ->type_name("NAME");
  host_options.AddPlugin(*run,
                         "the plug-in library (default: $QVHOST_PLUGIN, else the one beside qvhost, "
                         "else the installed one)");
  AddOut(*run, request);

  CLI::App* dump = app.add_subcommand("dump", "Print the tree as the parameter module dumps it.");
  AddTree(*dump, request);

  CLI::App* get = app.add_subcommand(
      "get", "Read one value with the typed getter of KIND and print it in the tree file's form.");
  AddTree(*get, request);
  AddOperand(*get, "PATH", request.path,
             "the value path: MESSAGE_ATTRIBUTES\\SUBJECT, or \\NumParts in the root");
  get->add_option("--as", request.kind, "int, string, bool, int64, word32 or node")
      ->type_name("KIND")
      ->required()
      ->check(CLI::IsMember({"int", "string", "bool", "int64", "word32", "node"}));
  get->add_option("--default", request.value,
                  "the getter's default, read as KIND names it (default 0, false or empty)")
      ->type_name("VALUE");

  CLI::App* set = app.add_subcommand(
      "set", "Store VALUE at PATH with the setter of KIND and write the changed tree.");
  AddTree(*set, request);
  AddOperand(*set, "PATH", request.path, "the value path");
  AddOperand(*set, "VALUE", request.value, "the value, read as KIND names it");
  // Unlike `get`, this refuses "node": containers are made with add-node and add-array.
  set->add_option("--as", request.kind, "int, string, bool, int64 or word32")
      ->type_name("KIND")
      ->required()
      ->check(CLI::IsMember({"int", "string", "bool", "int64", "word32"}));
  set->add_flag("--overwrite", request.overwrite, "replace a value already present");
  AddOut(*set, request);

  CLI::App* add_node = app.add_subcommand(
      "add-node", "Insert a new empty node NAME into CONTAINER and write the changed tree.");
  AddTree(*add_node, request);
  AddOperand(*add_node, "CONTAINER", request.path, "the container path, empty for the root");
  AddOperand(*add_node, "NAME", request.name, "the new node's name (an index in an array)");
  AddOut(*add_node, request);

  CLI::App* add_array = app.add_subcommand(
      "add-array",
      "Insert a new array NAME of COUNT elements into CONTAINER and write the changed tree.");
  AddTree(*add_array, request);
  AddOperand(*add_array, "CONTAINER", request.path, "the container path, empty for the root");
  AddOperand(*add_array, "NAME", request.name, "the new array's name (an index in an array)");
  AddOperand(*add_array, "COUNT", request.count, "the number of elements");
  AddOut(*add_array, request);

  CLI::App* enumerate = app.add_subcommand(
      "enum", "Print one JSON line {\"name\", \"value\"} per value of CONTAINER that MASK selects.");
  AddTree(*enumerate, request);
  AddOperand(*enumerate, "CONTAINER", request.path, "the container path, empty for the root");
  // The mask is a sum of kinds: 5 is 1 + 4 and visits nodes and strings, and the default 15 is 1 +
  // 2 + 4 + 8, all four.
  enumerate->add_option("--mask", request.mask,
                        "the kinds visited: 1 node, 2 int, 4 string, 8 bool (default 15)")
      ->type_name("N");

  CLI::App* size = app.add_subcommand("size", "Print the size of the array at CONTAINER.");
  AddTree(*size, request);
  AddOperand(*size, "CONTAINER", request.path, "the container path");

  // Registers its own subcommand with its own options, so it is left out of the loop below and
  // takes nothing from `request`.
  const qvhost::SweepCommand sweep(app);

  for (CLI::App* command : {run, dump, get, set, add_node, add_array, enumerate, size}) {
    host_options.AddCommon(*command);
  }

  // The pointers collected below borrow from these strings, so the vector has to stay alive and
  // unchanged until the parse is over.
  const std::vector<std::string> arguments = qv::Utf8Arguments(argc, argv);
  std::vector<const char*> argument_texts;
  for (const std::string& argument : arguments) argument_texts.push_back(argument.c_str());
  try {
    // --help and --version also arrive as a ParseError. app.exit prints the text and gives 0 for
    // those two, but a code of its own for a real error, such as 106 for a missing required
    // option; every such code becomes kExitUsage.
    app.parse(static_cast<int>(argument_texts.size()), argument_texts.data());
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : qvhost::kExitUsage;
  }
  // Decided before the request is completed, because a sweep does not go through Execute.
  if (sweep.Selected()) return sweep.Run();
  request.command = app.get_subcommands().front()->get_name();
  // The text alone cannot tell an absent --default from an empty one, so the number of times the
  // option was given decides.
  request.has_default = get->count("--default") > 0;
  // Read only after the parse, which is what fills the options in.
  const hostkit::HostOptions options = host_options.Options();
  request.plugin = options.plugin;
  request.events = options.events;
  request.trace = options.trace;
  request.fault = options.fault;
  request.strict = options.strict;
  return qvhost::Execute(request);
}

}  // namespace

int main(int argc, char** argv) {
  // Done before Main, since the parse can already print help or the version.
  qv::UseBinaryStdio();
  // Stays in force when Main throws, so running out of memory during the parse exits with 2. The
  // final flush may still raise the status: a command that gave 0 ends with 4 when its output
  // could not be written.
  int status = qvhost::kExitUsage;
  // The commands catch their own failures; what is left here happens before any command runs.
  try {
    status = Main(argc, argv);
  } catch (const std::bad_alloc&) {
    qvhost::Report("out of memory");
  } catch (const std::exception& error) {
    qvhost::Report(error.what());
  }
  return qvhost::FinishStandardOutput(status);
}
