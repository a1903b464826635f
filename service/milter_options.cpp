#include "service/milter_options.h"

#include <map>
#include <string>

namespace qvmail {
namespace {

const std::map<std::string, MilterFallback> kFallbacks = {
    {"tempfail", MilterFallback::kTempfail}, {"accept", MilterFallback::kAccept}};

// An option naming a fallback answer; a bad value is refused with one line naming it.
void AddFallback(CLI::App& command, const std::string& name, MilterFallback& target,
                 const std::string& help, const std::string& type) {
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
                         ") or inet:PORT@HOST")
      ->type_name("ADDRESS");
  command
      .add_option_function<std::string>(
          "--socket-mode",
          [&options](const std::string& text) {
            size_t used = 0;
            unsigned long mode = 0;
            try {
              mode = std::stoul(text, &used, 8);
            } catch (const std::exception&) {
              used = 0;
            }
            if (used != text.size() || mode > 07777) {
              throw CLI::ValidationError("--socket-mode", "'" + text + "' is not an octal file mode");
            }
            options.socket_mode = static_cast<uint32_t>(mode);
          },
          "a unix socket's mode, octal (default 0660); the mail server's user must be able to "
          "write it")
      ->type_name("MODE");
  command.add_option("--socket-group", options.socket_group,
                     "give a unix socket to this group (the mail server's, say postfix)")
      ->type_name("GROUP");
  command.add_option("--skip-rules", options.skip_rules,
                     "pass mail on unscanned for the senders, recipients and client networks "
                     "listed in FILE (From:REGEX, To:REGEX, Net:ADDRESS/BITS, one a line)")
      ->type_name("FILE");
  AddFallback(command, "--on-failure", options.on_failure,
              "when a message cannot be processed: tempfail (default; the server keeps it and "
              "retries) or accept (unchanged)",
              "tempfail|accept");
  AddFallback(command, "--on-oversize", options.on_oversize,
              "for a message over the size limit: accept (default; unchanged) or tempfail",
              "accept|tempfail");
}

}  // namespace qvmail
