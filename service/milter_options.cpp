/*
 * Binds the milter's options on a CLI11 command to the fields of one MilterOptions. Registering
 * reads no values: the callbacks keep references and write when the command is parsed, and an
 * option that is not given leaves its field at the default. Options that take one of two words are
 * checked in their callbacks, before anything is stored. The address, the skip-rules path and the
 * network list are stored as text, and CheckMilterOptions judges them later.
 */
#include "service/milter_options.h"

#include <map>
#include <string>

#include "service/daemon_options.h"

namespace qvmail {
namespace {

// The lookup is exact, so "Accept" is refused where "accept" is taken.
const std::map<std::string, MilterFallback> kFallbacks = {
    {"tempfail", MilterFallback::kTempfail}, {"accept", MilterFallback::kAccept}};

// An option naming a fallback answer; a bad value is refused with one line naming it.
void AddFallback(CLI::App& command, const std::string& name, MilterFallback& target,
                 const std::string& help, const std::string& type) {
  // The callback runs after this function has returned, so it holds its own copy of `name`, while
  // `target` is a reference into the caller's options. A refused word throws before the assignment
  // and leaves `target` as it was.
  command
      .add_option_function<std::string>(
          name,
          [name, &target](const std::string& text) {
            const auto found = kFallbacks.find(text);
            if (found == kFallbacks.end()) {
              throw CLI::ValidationError(name, "'" + text + "' is neither tempfail nor accept");
            }
            target = found->second;
          },
          help)
      ->type_name(type);
}

}  // namespace

void AddMilterOptions(CLI::App& command, MilterOptions& options) {
  command.add_option("--socket", options.socket,
                     "where to listen: unix:PATH (default " + std::string(kDefaultMilterSocket) +
                         "), inet:PORT@HOST or inet6:PORT@[ADDRESS]")
      ->type_name("ADDRESS");
  qvservice::AddSocketAccessOptions(command, options.socket_mode, options.socket_group);
  command.add_option("--skip-rules", options.skip_rules,
                     "pass mail on unscanned as the rules in FILE say, one a line: From:ADDRESS, "
                     "Net:ADDRESS/BITS, Auth:NAME (all on a line must hold), or To:ADDRESS; "
                     "addresses match whole (the envelope sender is not authenticated)")
      ->type_name("FILE");
  command.add_option("--outbound-networks", options.outbound_networks,
                     "mail from clients in these networks (ADDRESS/BITS, separated by commas) is "
                     "outbound: scanned, never tagged (its Subject and body unchanged, so that a "
                     "DKIM signature holds); see --on-outbound")
      ->type_name("LIST");
  command
      .add_option_function<std::string>(
          "--outbound-authenticated",
          [&options](const std::string& text) {
            if (text != "yes" && text != "no") {
              throw CLI::ValidationError("--outbound-authenticated", "'" + text + "' is neither yes nor no");
            }
            // Past the check the text is one of the two words, so a single comparison decides:
            // "no" gives false.
            options.outbound_authenticated = text == "yes";
          },
          "mail from clients that authenticated ({auth_authen}) is outbound (default no)")
      ->type_name("yes|no");
  // Whether mark can work depends on the verdict field, which another option sets and which may be
  // parsed later; CheckMilterOptions therefore tests the pair once the parse is done.
  command
      .add_option_function<std::string>(
          "--on-outbound",
          [&options](const std::string& text) {
            if (text != "mark" && text != "reject") {
              throw CLI::ValidationError("--on-outbound", "'" + text + "' is neither mark nor reject");
            }
            options.on_outbound = text == "mark" ? MilterOptions::OutboundAction::kMark
                                                 : MilterOptions::OutboundAction::kReject;
          },
          "outbound mail that is infected or suspicious: mark (default; delivered with the "
          "--add-header field alone) or reject (550 5.7.1)")
      ->type_name("mark|reject");
  AddFallback(command, "--on-failure", options.on_failure,
              "when a message cannot be processed: tempfail (default; the server keeps it and "
              "retries) or accept (unchanged; with --add-header marked not scanned, or "
              "tempfail where that cannot be asked for)",
              "tempfail|accept");
  // The default is the reverse of --on-failure's: on_oversize starts as kAccept, on_failure as
  // kTempfail.
  AddFallback(command, "--on-oversize", options.on_oversize,
              "for a message over the size limit: accept (default; unchanged, with "
              "--add-header marked not scanned) or tempfail",
              "accept|tempfail");
}

}  // namespace qvmail
