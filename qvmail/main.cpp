// qvmail: the mail host of our own. Takes real messages (standard input, files, maildirs),
// scans every part with the anti-virus engine, fills each message's parameter tree as the mail
// host does, calls the plug-in part by part, and writes the message back with the new subject.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "hostkit/host_options.h"
#include "qvmail/scan_command.h"
#include "qvmail/sweep_command.h"
#include "runtime/console.h"

#ifndef QVMAIL_VERSION
#  define QVMAIL_VERSION "0.0.0"
#endif

namespace {

// A header field name: one or more printable ASCII characters other than the colon.
std::string CheckFieldName(const std::string& name) {
  if (name.empty()) return "the header field name is empty";
  for (const char c : name) {
    if (c < 33 || c > 126 || c == ':') {
      return "a header field name is printable ASCII without blanks or ':'";
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  qv::UseBinaryStdio();
  qvmail_cmd::ScanRequest request;
  hostkit::HostOptionParser host_options;
  CLI::App app{"Scans e-mail with the anti-virus engine and runs the subject plug-in on it.",
               "qvmail"};
  app.set_version_flag("--version", std::string("qvmail ") + QVMAIL_VERSION);
  app.require_subcommand(1);
  app.allow_windows_style_options(false);

  CLI::App* scan = app.add_subcommand(
      "scan",
      "Scan messages and tag them through the plug-in. Without FILE or MAILDIR: one message "
      "from standard input to standard output (the filter form). Files and maildirs (their "
      "new/ and cur/) are rewritten in place, atomically, or written under --output-dir.");
  scan->add_option("PATH", request.inputs, "message files and maildirs")->type_name("FILE|MAILDIR");
  scan->add_option("--database", request.database,
                   "the engine's signature databases, a folder or a file (default: the "
                   "system's database folder when it holds databases, else the project's test "
                   "signatures)")
      ->type_name("PATH");
  scan->add_option("--report", request.report,
                   "write one JSON line per message to FILE")
      ->type_name("FILE");
  scan->add_option("--output-dir", request.output_dir,
                   "write the messages under DIR instead of in place")
      ->type_name("DIR");
  scan->add_option("--jobs", request.jobs, "scan N messages at once (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  scan->add_flag("--strip-infected", request.strip_infected,
                 "replace each part with an infected object by a short notice");
  scan->add_option("--add-header", request.add_header,
                   "add the header field NAME with the verdict and the detections")
      ->type_name("NAME")
      ->check(CLI::Validator(CheckFieldName, ""));
  scan->add_flag("--fail-open", request.fail_open,
                 "filter form: when the message cannot be processed, write it unchanged and "
                 "exit 0 (default: write nothing and exit 75)");
  scan->add_flag("--progress", request.progress,
                 "show the progress bar and the summary even when standard error is no "
                 "terminal");
  scan->add_option("--max-message-size", request.max_message_size,
                   "leave messages longer than BYTES unprocessed (default 104857600)")
      ->type_name("BYTES");
  scan->add_option("--max-file-size", request.limits.max_file_size,
                   "bytes of one file the engine scans")
      ->type_name("BYTES")
      ->capture_default_str();
  scan->add_option("--max-scan-size", request.limits.max_scan_size,
                   "bytes the engine scans per part in all")
      ->type_name("BYTES")
      ->capture_default_str();
  scan->add_option("--max-recursion", request.limits.max_recursion, "archive nesting depth")
      ->type_name("N")
      ->capture_default_str();
  scan->add_option("--max-files", request.limits.max_files, "files unpacked per part")
      ->type_name("N")
      ->capture_default_str();
  host_options.AddPlugin(*scan,
                         "the plug-in library (default: $QVMAIL_PLUGIN, else the one beside "
                         "qvmail)");
  host_options.AddCommon(*scan);

  qvmail_cmd::SweepRequest sweep_request;
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "Run each message once per parameter-service call (the host building its tree, each "
      "part's plug-in call, the host reading the result) with that call failing, and check that "
      "every run ends in a sound message and leaves nothing alive. A test of the plug-in and the "
      "host; messages are only read.");
  sweep->add_option("FILE", sweep_request.messages, "message files")->required()->type_name("FILE");
  sweep->add_option("--database", sweep_request.database, "as for scan")->type_name("PATH");
  sweep->add_option("--report", sweep_request.report, "write one JSON line per run to FILE")
      ->type_name("FILE");
  sweep->add_option("--add-header", sweep_request.add_header, "as for scan")
      ->type_name("NAME")
      ->check(CLI::Validator(CheckFieldName, "NAME"));
  sweep->add_option("--fault-kind", sweep_request.fault_kind,
                    "what each injected fault throws: error, null, bad_alloc or std (default error)")
      ->check(CLI::IsMember({"error", "null", "bad_alloc", "std"}));
  std::string sweep_mode = "once";
  sweep->add_option("--mode", sweep_mode,
                    "once: only call N fails; from: call N and every later one (default once)")
      ->check(CLI::IsMember({"once", "from"}));
  bool sweep_strict = false;
  sweep->add_flag("--strict", sweep_strict, "the stand-in host in strict mode");
  host_options.AddPlugin(*sweep, "the plug-in library (default: $QVMAIL_PLUGIN, else the one beside qvmail)");

  const std::vector<std::string> arguments = qv::Utf8Arguments(argc, argv);
  std::vector<const char*> argument_texts;
  for (const std::string& argument : arguments) argument_texts.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argument_texts.size()), argument_texts.data());
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : qvmail_cmd::kExitUsage;
  }
  if (sweep->parsed()) {
    sweep_request.host = host_options.Options();
    sweep_request.host.strict = sweep_strict;
    sweep_request.from = sweep_mode == "from";
    return qvmail_cmd::RunSweep(sweep_request);
  }
  request.host = host_options.Options();
  return qvmail_cmd::RunScan(request);
}
