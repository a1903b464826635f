// The table of qvmail's settings. Adding one: one entry here, binding the field it fills (whose
// initialiser is its default); the command line, --help, the configuration file and the
// documents follow from it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/verdict_action.h"
#include "qvmail/settings.h"
#include "qvmail/size_option.h"
#include "service/daemon_messages.h"
#include "service/reload_mode.h"
#include "service/service_log.h"

namespace qvmail_cmd {
namespace {

// Builds the list of settings from which the options of each command are declared and their
// defaults shown. Each entry pairs descriptive text with two closures: add declares the option on
// a CLI11 app and ties it to a field of the caller's Settings, and show turns that field back into
// text. Both reach the field through a plain function that takes the Settings and the Command, so
// the table holds no values of its own and one entry can serve several commands. Small builders
// make the entries by kind of value, MakeTable lists them and adjusts some afterwards, and
// SettingsTable builds the list once and shares it.
template <class T>
using FieldOf = T& (*)(Settings&, Command);

// Lets the show closures use the same accessor as add, so a setting names its field in one place.
// The accessors take a non-const Settings, hence the cast; it is sound as long as an accessor just
// picks a field and writes nothing, because the result goes back out as const. An accessor that
// changed something would break callers holding a const Settings.
template <class T>
const T& Read(FieldOf<T> field, const Settings& settings, Command command) {
  return field(const_cast<Settings&>(settings), command);
}

// Command values are bits, so a mask says which commands have a setting, while code that is handed
// one Command compares it with ==. Neither mask includes kStatus; settings that status shares with
// scan spell out kScan | kStatus.
constexpr unsigned kServices = kMilter | kDaemon;
constexpr unsigned kPipeline = kScan | kMilter | kDaemon;

// Fills the four parts that the builders have in common. Everything else, such as live, testing,
// default_rule and the closures, stays as Setting initialises it until a builder or MakeTable sets
// it.
Setting Entry(std::string name, unsigned commands, std::string type, std::string help) {
  Setting setting;
  setting.name = std::move(name);
  setting.commands = commands;
  setting.type = std::move(type);
  setting.help = std::move(help);
  return setting;
}

// A value taken as it stands (a path, a name, an address).
Setting Text(std::string name, unsigned commands, std::string type, FieldOf<std::string> field,
             std::string help) {
  // The name has been moved into the entry by the time the closures are made, so the option text
  // below is built from setting.name; the parameter must not be read after this line.
  Setting setting = Entry(std::move(name), commands, std::move(type), std::move(help));
  // The closure copies the accessor and the finished option text, not a pointer to the entry, so
  // it stays valid when the entry is moved into the table. CLI11 keeps a reference to the field
  // and writes it while parsing, so the Settings passed here must outlive the parse.
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    return app.add_option(option, field(settings, command));
  };
  // The closure's return type is deduced as a plain std::string, so the caller gets a copy of the
  // field and not a reference into the Settings.
  setting.show = [field](const Settings& settings, Command command) {
    return Read(field, settings, command);
  };
  return setting;
}

// A list: the option (or the key) again for each value.
Setting List(std::string name, unsigned commands, std::string type,
             FieldOf<std::vector<std::string>> field, std::string help) {
  Setting setting = Entry(std::move(name), commands, std::move(type), std::move(help));
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    // Binding a vector is what lets CLI11 take the option several times and collect the values;
    // with a plain string field a repeated option would not build up a list.
    return app.add_option(option, field(settings, command));
  };
  // A list has no single value to show, so the text is empty whatever the field holds. It still
  // sets show, unlike Flag, which leaves it unset.
  setting.show = [](const Settings&, Command) { return std::string(); };
  return setting;
}

// A whole number in [low, high].
template <class T>
Setting Number(std::string name, unsigned commands, std::string type, FieldOf<T> field, T low,
               T high, std::string help) {
  // T has to be an integer type: the range test below relies on numeric_limits min() being the
  // lowest value, which does not hold for floating point, where min() is the smallest positive
  // number.
  Setting setting = Entry(std::move(name), commands, std::move(type), std::move(help));
  setting.add = [field, low, high, option = "--" + setting.name](
                    CLI::App& app, Settings& settings, Command command) {
    CLI::Option* added = app.add_option(option, field(settings, command));
    // The check is added when at least one bound is narrower than the type. For jobs, 1 to 256,
    // both are, so 0 and 257 are refused; for max-files, built with the type's own limits, no
    // check is added and the text merely has to convert to uint32_t. Skipping it also keeps a
    // range such as 0 to 4294967295 from being attached to the option, where it would tell the
    // user nothing.
    if (low != std::numeric_limits<T>::min() || high != std::numeric_limits<T>::max()) {
      added->check(CLI::Range(low, high));
    }
    return added;
  };
  setting.show = [field](const Settings& settings, Command command) {
    return std::to_string(Read(field, settings, command));
  };
  return setting;
}

// The form without bounds: it passes the full range of T to the longer overload, which then adds
// no check. Settings for which 0 has a meaning, such as self-check and max-database-age, use it,
// so 0 gets through.
template <class T>
Setting Number(std::string name, unsigned commands, std::string type, FieldOf<T> field,
               std::string help) {
  return Number<T>(std::move(name), commands, std::move(type), field,
                   std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), std::move(help));
}

// Bytes, with the K, M, G and T suffixes of ParseSize; at least 1 byte.
std::string SizeText(uint64_t bytes) {
  // The suffixes stand in order of size, one per division by 1024, so the index of the last exact
  // division picks the letter.
  const char* const suffixes = "KMGT";
  std::string suffix;
  // Divides only while nothing is lost, so the text names exactly the same number. 26214400
  // becomes 25600 with K, then 25 with M, and 25 no longer divides, giving 25M; 1536 does not
  // divide at all and stays 1536. Zero needs its own test, since 0 % 1024 is 0 and it would
  // otherwise come out as 0T. The limit of four steps leaves anything larger in T, as in 1024T.
  for (int i = 0; i < 4 && bytes != 0 && bytes % 1024 == 0; ++i) {
    bytes /= 1024;
    suffix = std::string(1, suffixes[i]);
  }
  return std::to_string(bytes) + suffix;
}

// The type is fixed to BYTES, so callers give no type. The field is 64 bits wide, and show writes
// it with SizeText, which keeps a large default short in the documents.
Setting Size(std::string name, unsigned commands, FieldOf<uint64_t> field, std::string help) {
  Setting setting = Entry(std::move(name), commands, "BYTES", std::move(help));
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    // A transform may rewrite the text before CLI11 converts it to uint64_t, where a check could
    // only accept or refuse it. That is what makes room for a suffix, which a plain integer
    // conversion would not take.
    return app.add_option(option, field(settings, command))->transform(SizeValue(true));
  };
  setting.show = [field](const Settings& settings, Command command) {
    return SizeText(Read(field, settings, command));
  };
  return setting;
}

// Given or not; the configuration file says true or false.
Setting Flag(std::string name, unsigned commands, FieldOf<bool> field, std::string help) {
  // The type is empty because a flag takes no value on the command line. No show is set either, so
  // code that walks the table has to test show before calling it.
  Setting setting = Entry(std::move(name), commands, "", std::move(help));
  // Marks the entry for code that must treat it differently from a valued option, as the
  // configuration file does by giving it true or false.
  setting.flag = true;
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    return app.add_flag(option, field(settings, command));
  };
  return setting;
}

// One of the names in `choices`, each standing for a value of the field.
template <class T>
Setting Choice(std::string name, unsigned commands, FieldOf<T> field,
               std::vector<std::pair<std::string, T>> choices, std::string help) {
  // The joined names serve twice: as the type shown to the user, and inside the closure as the
  // list in the error message. The first name gets no bar before it, so mark and reject give
  // mark|reject. The order affects this text alone; the default comes from the field's
  // initialiser, not from the first choice.
  std::string names;
  for (const auto& choice : choices) names += (names.empty() ? "" : "|") + choice.first;
  Setting setting = Entry(std::move(name), commands, names, std::move(help));
  // The choices and names are captured by value because the closure outlives this call. MakeTable
  // may change the entry's type afterwards without altering the names that the error message
  // lists.
  setting.add = [field, choices, names, option = "--" + setting.name](
                    CLI::App& app, Settings& settings, Command command) {
    // The field is looked up once, when the option is declared, and the inner callback keeps a
    // reference to it. The Settings must therefore still exist when the command line is parsed.
    T& target = field(settings, command);
    return app.add_option_function<std::string>(
        option, [option, choices, names, &target](const std::string& text) {
          // The comparison is exact, so case and surrounding spaces count. The field is written
          // only on a match; otherwise the throw below leaves it as it was, and CLI11 reports it
          // like its own parse errors.
          for (const auto& choice : choices) {
            if (choice.first == text) {
              target = choice.second;
              return;
            }
          }
          throw CLI::ValidationError(option, "'" + text + "' is none of " + names);
        });
  };
  setting.show = [field, choices](const Settings& settings, Command command) {
    // Goes from value to name, the reverse of the parse. If two names stood for one value, the
    // first would be shown, and a value that has no name gives an empty string.
    for (const auto& choice : choices) {
      if (choice.second == Read(field, settings, command)) return choice.first;
    }
    return std::string();
  };
  return setting;
}

// yes or no (also true or false, on or off, 1 or 0), as the engine's daemon has its switches.
Setting YesNo(std::string name, unsigned commands, FieldOf<bool> field, std::string help) {
  // Unlike Flag, this takes a value, so a switch that is on by default can be turned off from the
  // command line, as in --alert-encrypted no.
  Setting setting = Entry(std::move(name), commands, "yes|no", std::move(help));
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    // add_option, not add_flag, on a bool: CLI11 then requires a value and reads it by its own
    // rules for boolean words, which accept more than the yes and no that the type names.
    return app.add_option(option, field(settings, command));
  };
  setting.show = [field](const Settings& settings, Command command) {
    return std::string(Read(field, settings, command) ? "yes" : "no");
  };
  return setting;
}

// --on-infected and --on-suspicious: the actions each command takes.
std::vector<qvmail::VerdictAction> ActionsOf(Command command) {
  using qvmail::VerdictAction;
  // A single Command is tested here, not a mask. The milter can use two more actions than the
  // others because it answers a mail server, which can hold a message or drop it. This one list
  // feeds both the type text and the parse check, so adding an action here changes the two
  // together; ActionHelpOf is separate prose and has to be edited as well.
  if (command == kMilter) {
    return {VerdictAction::kTag, VerdictAction::kReject, VerdictAction::kQuarantine,
            VerdictAction::kDiscard};
  }
  return {VerdictAction::kTag, VerdictAction::kReject};
}

// Joins what ActionsOf allows, using the names of ActionName, so the type and the error message
// list what the parser accepts for that command. The milter gets four names, the others two.
std::string ActionTypeOf(Command command) {
  std::string names;
  for (const qvmail::VerdictAction action : ActionsOf(command)) {
    names += (names.empty() ? "" : "|") + std::string(qvmail::ActionName(action));
  }
  return names;
}

// These texts go with the lists in ActionsOf, and nothing ties the two together in code. The
// switch has no default label, so a compiler can warn when a new Command has no text here; kStatus
// has no action settings and falls through to the empty string.
std::string ActionHelpOf(Command command) {
  switch (command) {
    case kScan:
      return "tag (deliver it tagged) or reject (filter form only: write nothing and exit 77)";
    case kMilter:
      return "tag (deliver it tagged), reject (550 5.7.1 naming the detection), quarantine "
             "(tagged, and held in the server's hold queue) or discard (accepted and dropped)";
    case kDaemon:
      return "tag (deliver it tagged) or reject (the client writes nothing and exits 77); a "
             "client's request may ask for its own";
    case kStatus:
      break;
  }
  return "";
}

// Unlike the other builders, it fixes the commands to the whole pipeline and leaves the type
// empty, because type and detail depend on the command and come from functions. A reload puts the
// actions in force for the milter; for the daemon they are not marked live and need a restart.
Setting Action(std::string name, FieldOf<qvmail::VerdictAction> field, std::string what) {
  Setting setting = Entry(std::move(name), kPipeline, "", std::move(what));
  setting.live = kMilter;
  setting.type_for = ActionTypeOf;
  setting.detail_for = ActionHelpOf;
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    // Both the field and the command are settled when the option is declared, so one entry gives
    // each command its own set of accepted actions.
    qvmail::VerdictAction& target = field(settings, command);
    return app.add_option_function<std::string>(
        option, [option, command, &target](const std::string& text) {
          const std::optional<qvmail::VerdictAction> action = qvmail::ActionNamed(text);
          const std::vector<qvmail::VerdictAction> allowed = ActionsOf(command);
          // Two cases fail here: a word that names no action, and a real action that this command
          // cannot carry out, such as one of the milter's extra two given to scan. The empty
          // optional has to be tested first, because the search dereferences it.
          if (!action || std::find(allowed.begin(), allowed.end(), *action) == allowed.end()) {
            throw CLI::ValidationError(option,
                                       "'" + text + "': this command takes " + ActionTypeOf(command));
          }
          target = *action;
        });
  };
  setting.show = [field](const Settings& settings, Command command) {
    return std::string(qvmail::ActionName(Read(field, settings, command)));
  };
  return setting;
}

// A unix socket's mode, octal.
Setting SocketMode(std::string name, unsigned commands, FieldOf<uint32_t> field, std::string help) {
  // The value is text in octal but is stored as a number, so CLI11's own integer conversion is not
  // used: the callback parses in base 8 whether or not the text begins with a zero.
  Setting setting = Entry(std::move(name), commands, "MODE", std::move(help));
  setting.add = [field, option = "--" + setting.name](CLI::App& app, Settings& settings,
                                                      Command command) {
    // The accessor chooses the milter's or the daemon's field by the command, and the callback
    // keeps that reference until the option is parsed.
    uint32_t& mode = field(settings, command);
    return app.add_option_function<std::string>(option, [option, &mode](const std::string& text) {
      size_t used = 0;
      unsigned long parsed = 0;
      try {
        parsed = std::stoul(text, &used, 8);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoul stops at the first character that is not an octal digit, so the count used must
      // match the length: 0660 uses all 4 and gives 432, while 0689 stops after 2 and is refused.
      // The upper bound allows the nine permission bits and the setuid, setgid and sticky bits. It
      // also catches -1, which stoul wraps to a huge value. The field is assigned after this test,
      // so a refused text leaves it unchanged.
      if (used != text.size() || parsed > 07777) {
        throw CLI::ValidationError(option, "'" + text + "' is not an octal file mode");
      }
      mode = static_cast<uint32_t>(parsed);
    });
  };
  setting.show = [field](const Settings& settings, Command command) {
    // Any mode the parser accepts fits: at most four octal digits and the terminator. The padding
    // keeps the leading zero, so 432 is shown as 0660 and can be given back as input. snprintf
    // bounds the write even for a larger number.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(Read(field, settings, command)));
    return std::string(text);
  };
  return setting;
}

// A header field name: one or more printable ASCII characters other than the colon.
std::string CheckFieldName(const std::string& name) { return qvservice::FieldNameProblem(name); }

// The milter's own fields and the daemon's, by command: the socket settings both services take.
uint32_t& SocketModeField(Settings& s, Command c) {
  // One option name fills a different field in each service, which is why accessors are given the
  // Command. Whatever is not kMilter means the daemon here, which holds because the entries using
  // this accessor are limited to kServices.
  return c == kMilter ? s.milter.socket_mode : s.daemon.socket_mode;
}
// Follows the same rule as the mode, so both settings of a command's socket land in the same
// structure.
std::string& SocketGroupField(Settings& s, Command c) {
  return c == kMilter ? s.milter.socket_group : s.daemon.socket_group;
}

// The entries are built in the order they are written here. Most need just one more field, set on
// the reference that add returns; any further ones go through table.back(). The loops at the end
// look entries up by name and so must come after the last add. Nothing checks that a name is
// unique.
std::vector<Setting> MakeTable() {
  using qvmail::MilterFallback;
  std::vector<Setting> table;
  // The reference returned points into the vector, and the next add may reallocate it, so it must
  // be used before then. Moving entries is harmless to their closures, which hold copies of what
  // they need.
  const auto add = [&table](Setting setting) -> Setting& {
    table.push_back(std::move(setting));
    return table.back();
  };

  // The pipeline: what every form of qvmail reads messages with.
  add(Text("database", kPipeline, "PATH", [](Settings& s, Command) -> std::string& { return s.request.database; },
           "the engine's signature databases, a folder or a file"))
      .default_rule = "the system's database folder when it holds databases, else the project's "
                      "test signatures";
  // table.back() is still the database entry, because nothing has been added since. A line like
  // this must stay directly behind its own add; put after the next one, it would silently describe
  // the wrong setting.
  table.back().manual =
      "When it falls back on the project's test signatures (they detect test files, no real malware), qvmail says so on standard error; a service refuses them without allow-test-signatures.";
  table.back().in_process = true;
  add(Text("plugin", kPipeline, "PATH", [](Settings& s, Command) -> std::string& { return s.host.plugin; },
           "the plug-in library"))
      .default_rule = "$QVMAIL_PLUGIN, else the one beside qvmail, else the installed one";
  table.back().in_process = true;
  // The live mask names only the daemon: a SIGHUP puts a new value in force there, while the
  // milter has to be restarted for it.
  add(Flag("strip-infected", kPipeline, [](Settings& s, Command) -> bool& { return s.request.strip_infected; },
           "replace each part with an infected object by a short notice"))
      .live = kDaemon;
  // Keeps the reference because two more fields, live and add, are changed below. It stays good
  // until max-message-size is added.
  Setting& header = add(Text("add-header", kPipeline, "NAME",
                             [](Settings& s, Command) -> std::string& { return s.request.add_header; },
                             "add the header field NAME with the verdict and the detections, "
                             "replacing every field of that name the message came with; a message "
                             "passed on unscanned gets NAME: not scanned (size) or (error)"));
  header.live = kDaemon;
  // Replaces the closure made by Text in order to attach a check, while show is left as Text made
  // it. The option name and the field are written out again here, so a change to either has to be
  // made in both places.
  header.add = [](CLI::App& app, Settings& settings, Command) {
    // CLI11 treats an empty result from a validator function as acceptance and any other text as
    // the error, so CheckFieldName must return an empty string for a good name.
    return app.add_option("--add-header", settings.request.add_header)
        ->check(CLI::Validator(CheckFieldName, ""));
  };
  table.back().manual =
      "The field is NAME: VERDICT[; NAMES], the names being the detections or, for a message not scanned fully, why (suspicious; Heuristics.Encrypted.Zip). The first field of that name the message came with takes the value where it stands and any other is removed, so a forged NAME: clean never passes. The notice is text/plain and names what was found (This part was removed because it was infected:, then one line DETECTION in OBJECT each); those objects then carry status 2 (disinfected). Only the part's content fields and body change; a part whose place in the raw message cannot be told for sure is left as it was and stays infected.";
  // Live for both services, so after a SIGHUP the new limit holds without a restart. The scan
  // command has no reload and is left out of the mask.
  add(Size("max-message-size", kPipeline,
           [](Settings& s, Command) -> uint64_t& { return s.request.max_message_size; },
           "messages longer than BYTES (K, M, G, T suffixes) are not scanned"))
      .live = kMilter | kDaemon;
  // The commands share one limit but treat a longer message differently, so the common help stops
  // at not scanned and this adds the rest for each. kStatus is listed to complete the switch,
  // although the entry's mask keeps it out.
  table.back().detail_for = [](Command command) -> std::string {
    switch (command) {
      case kScan: return "left unprocessed";
      case kMilter: return "accepted unchanged, or answered as --on-oversize says";
      case kDaemon: return "not even read, and answered as not processed";
      case kStatus: break;
    }
    return "";
  };
  table.back().manual =
      "The filter form reads at most this and one byte: a longer message is refused (exit 75) without reading the rest, or with fail-open passed on unchanged as it comes, never held whole. The milter collects no more of it. The daemon takes a client's smaller limit from its request.";
  add(Action("on-infected", [](Settings& s, Command) -> qvmail::VerdictAction& { return s.request.actions.on_infected; },
             "what to do with an infected message"));
  table.back().manual =
      "Set under [milter], the milter may reject while qvmail scan, the users' delivery filters, keeps tagging.";
  add(Action("on-suspicious", [](Settings& s, Command) -> qvmail::VerdictAction& { return s.request.actions.on_suspicious; },
             "what to do with a suspicious one (a heuristic or potentially-unwanted detection, "
             "or not scanned fully)"));
  // The engine limits that follow fill request.limits and are not marked live, so in a running
  // service a change to them takes a restart.
  add(Size("max-file-size", kPipeline,
           [](Settings& s, Command) -> uint64_t& { return s.request.limits.max_file_size; },
           "bytes of one file the engine scans")).in_process = true;
  add(Size("max-scan-size", kPipeline,
           [](Settings& s, Command) -> uint64_t& { return s.request.limits.max_scan_size; },
           "bytes the engine scans per part in all")).in_process = true;
  // No bounds are given, so any uint32_t is accepted here, 0 included; what a value means is left
  // to the code that receives the limits.
  add(Number<uint32_t>("max-recursion", kPipeline, "N",
                       [](Settings& s, Command) -> uint32_t& { return s.request.limits.max_recursion; },
                       "archive nesting depth")).in_process = true;
  add(Number<uint32_t>("max-files", kPipeline, "N",
                       [](Settings& s, Command) -> uint32_t& { return s.request.limits.max_files; },
                       "files unpacked per part")).in_process = true;
  // The bounds run from one second to one day, 86400 seconds, so 0 cannot be used to ask for no
  // deadline.
  add(Number<uint32_t>("scan-deadline", kPipeline, "SECONDS",
                       [](Settings& s, Command) -> uint32_t& { return s.request.limits.max_scan_seconds; },
                       1u, 86400u,
                       "seconds a message may take to be read and scanned; past them it is not "
                       "scanned (tempfail, or the failure action); keep it below the mail "
                       "server's wait for an answer (Postfix's milter_content_timeout, 300 s)"))
      .in_process = true;
  add(Text("allow-list", kPipeline, "DIR", [](Settings& s, Command) -> std::string& { return s.request.allow_list; },
           "a folder of signature names (.ign2) and file hashes (.fp, .sfp) whose detections do "
           "not count, in the engine's formats; reloaded with the database, and every detection "
           "it allows is logged")).in_process = true;
  // default_rule puts into words a default that a field's initialiser cannot hold, since it
  // depends on the environment at run time.
  add(Text("tmpdir", kPipeline, "DIR", [](Settings& s, Command) -> std::string& { return s.request.tmpdir; },
           "the folder the engine makes its private temporary folder in, an absolute path; a "
           "folder in memory (tmpfs) spares it a disk's work on every scan"))
      .default_rule = "$TMPDIR, else /tmp";
  table.back().manual =
      "The package's milter unit gives /run/qvmail, in memory.";
  table.back().in_process = true;
  // The help has to cover both answers, because the option takes a value and the user may want to
  // know what no gives up.
  add(YesNo("alert-encrypted", kPipeline, [](Settings& s, Command) -> bool& { return s.request.alerts.encrypted; },
            "an encrypted archive counts as not scanned fully (suspicious); no: it passes as "
            "clean, its contents unscanned")).in_process = true;
  table.back().manual =
      "With no, the archive's object still names Heuristics.Encrypted.Zip in the report's incomplete.";
  add(YesNo("alert-exceeds-max", kPipeline, [](Settings& s, Command) -> bool& { return s.request.alerts.exceeds_max; },
            "a file past a --max-* limit counts as not scanned fully (suspicious); no: it passes "
            "as clean, the rest unscanned")).in_process = true;
  table.back().manual =
      "With no, the object still names the limit in the report's incomplete.";
  add(YesNo("detect-pua", kPipeline, [](Settings& s, Command) -> bool& { return s.request.alerts.pua; },
            "load the potentially-unwanted (PUA.) signatures of the database, which make a "
            "message suspicious")).in_process = true;
  table.back().manual =
      "The potentially-unwanted signatures are the database's .ndu, .hdu, ... files; with no they are not loaded.";

  // qvmail scan alone.
  add(Text("report", kScan, "FILE", [](Settings& s, Command) -> std::string& { return s.request.report; },
           "write one JSON line per message to FILE"));
  table.back().manual =
      "One line per message, in input order: file, written (where its new version was put; null when nothing was written), verdict, changed, error, old_subject, new_subject, structured, doubts (for a message that is not plain: each rule it breaks, with its offset), broken_rule (the first of them), incomplete (when an object could not be scanned fully: each reason once), parts (each with content_type, file_name, size, stripped and objects with name, status, detections), results (the call entry's code per part), trace, failures, faults.";
  add(Text("output-dir", kScan, "DIR", [](Settings& s, Command) -> std::string& { return s.request.output_dir; },
           "write the messages under DIR instead of in place")).in_process = true;
  // With bounds of 1 and 256, 0 is refused instead of being read as automatic or unlimited.
  add(Number<uint32_t>("jobs", kScan, "N", [](Settings& s, Command) -> uint32_t& { return s.request.jobs; },
                       1u, 256u, "scan N messages at once, in N worker processes"))
      .in_process = true;
  table.back().manual =
      "The workers are forked once the engine and the plug-in are loaded (their memory shared until written), one tree per message; a worker that ends before reporting a message fails that message (exit 1), and the workers end with the batch.";
  add(Flag("fail-open", kScan, [](Settings& s, Command) -> bool& { return s.request.fail_open; },
           "filter form: when the message cannot be processed, write it unchanged (with "
           "--add-header: its verdict field saying not scanned) and exit 0; without it: write "
           "nothing and exit 75"));
  add(Flag("progress", kScan, [](Settings& s, Command) -> bool& { return s.request.progress; },
           "show the progress bar and the summary even when standard error is no terminal"))
      .in_process = true;
  // Scan and status both act as clients of the daemon, so they share this and the next three
  // settings. The fields lie outside request, because status has no message to scan.
  add(Text("daemon", kScan | kStatus, "ADDRESS", [](Settings& s, Command) -> std::string& { return s.daemon_address; },
           "the scan daemon at ADDRESS (unix:PATH, inet:PORT@HOST or inet6:PORT@[ADDRESS]; "
           "qvmail daemon, or qvmail milter --scan-socket)"));
  // Testing for kStatus alone is enough, since the entry's mask leaves scan as the only other
  // command. If another command were added to the mask, it would get scan's text.
  table.back().detail_for = [](Command command) -> std::string {
    return command == kStatus ? "the service asked when no ADDRESS is given"
                              : "filter form: scan through it instead of loading the engine here";
  };
  add(Text("daemon-key", kScan | kStatus, "FILE", [](Settings& s, Command) -> std::string& { return s.daemon_trust.key_file; },
           "the key file the scan daemon has (its --scan-key), for scan with --daemon and for "
           "status: requests and answers are then authenticated"));
  table.back().manual =
      "An answer without the key's MAC for this request is not believed (scan: exit 75, nothing written; status: exit 1).";
  add(Text("daemon-user", kScan | kStatus, "USER", [](Settings& s, Command) -> std::string& { return s.daemon_trust.user; },
           "the user the scan daemon on a unix socket runs as, for scan with --daemon and for "
           "status (besides root and this user, whom it is always believed to be)"));
  table.back().manual =
      "A daemon of any other user is not believed (scan: exit 75; status: exit 1); SO_PEERCRED gives the user the daemon listened as: qvmail under the package's unit.";
  add(Number<uint32_t>("timeout", kScan | kStatus, "SECONDS", [](Settings& s, Command) -> uint32_t& { return s.daemon_timeout; },
                       1u, 86400u,
                       "seconds to wait for the scan daemon's answer, for scan with --daemon and "
                       "for status"));

  // The milter.
  add(Text("socket", kMilter, "ADDRESS", [](Settings& s, Command) -> std::string& { return s.milter.socket; },
           "where to listen: unix:PATH, inet:PORT@HOST or inet6:PORT@[ADDRESS]"));
  table.back().manual =
      "The package's folder /run/qvmail belongs to the user and group qvmail; the mail server's user must be able to write the socket, say as a member of that group (socket-group, socket-mode).";
  add(Flag("listen-beyond-host", kMilter,
           [](Settings& s, Command) -> bool& { return s.milter.listen_beyond_host; },
           "let an inet --socket listen beyond loopback (0.0.0.0, an external address), for "
           "mail servers on other hosts; the milter protocol has no authentication, so let only "
           "them reach it"));
  table.back().manual =
      "Without it an inet socket beyond loopback (a wildcard address, an address of an outside interface, a name any of whose addresses is not loopback) is refused at start, before anything is bound.";
  // Takes a named accessor where most entries use a lambda, because the field depends on the
  // command. The lambdas elsewhere ignore their Command argument.
  add(SocketMode("socket-mode", kServices, SocketModeField,
                 "a unix socket's mode, octal; the mail server's user must be able to write it"));
  table.back().manual =
      "The mode and the group are given at bind, never by a change through the socket's path; a socket folder anyone may write that is not sticky is refused. The milter's apply to its scan socket too.";
  add(Text("socket-group", kServices, "GROUP", SocketGroupField,
           "give a unix socket to this group (the mail server's, say postfix)"));
  // A reload puts a new path in force for the milter, since the setting itself is live, and not
  // just new rules inside the same file.
  add(Text("skip-rules", kMilter, "FILE", [](Settings& s, Command) -> std::string& { return s.milter.skip_rules; },
           "pass mail on unscanned as the rules in FILE say, one a line: From:ADDRESS, "
           "Net:ADDRESS/BITS, Auth:NAME (all on a line must hold), or To:ADDRESS; addresses "
           "match whole (the envelope sender is not authenticated)")).live = kMilter;
  table.back().manual =
      "The envelope sender is not authenticated: pair From: with Net: or Auth:. The file is read again on SIGHUP; a bad line keeps the rules in force.";
  add(Text("outbound-networks", kMilter, "LIST", [](Settings& s, Command) -> std::string& { return s.milter.outbound_networks; },
           "mail from clients in these networks (ADDRESS/BITS, separated by commas) is "
           "outbound: scanned, never tagged (its Subject and body unchanged, so that a DKIM "
           "signature holds); see --on-outbound")).live = kMilter;
  table.back().manual =
      "Outbound mail is your users' own, signed with DKIM after the milter or before it; on-outbound mark needs add-header.";
  add(YesNo("outbound-authenticated", kMilter,
            [](Settings& s, Command) -> bool& { return s.milter.outbound_authenticated; },
            "mail from clients that authenticated ({auth_authen}) is outbound")).live = kMilter;
  // The value type is spelled out because a lambda does not let the compiler deduce T from
  // FieldOf<T>. The same goes for the other Choice and Number entries.
  add(Choice<qvmail::MilterOptions::OutboundAction>(
          "on-outbound", kMilter,
          [](Settings& s, Command) -> qvmail::MilterOptions::OutboundAction& { return s.milter.on_outbound; },
          {{"mark", qvmail::MilterOptions::OutboundAction::kMark},
           {"reject", qvmail::MilterOptions::OutboundAction::kReject}},
          "outbound mail that is infected or suspicious: mark (delivered with the --add-header "
          "field alone) or reject (550 5.7.1)")).live = kMilter;
  // Shares the MilterFallback type with on-oversize, but each has its own field and lists the
  // names in a different order. The order shows in the type text and does not decide the default.
  add(Choice<MilterFallback>("on-failure", kMilter,
                             [](Settings& s, Command) -> MilterFallback& { return s.milter.on_failure; },
                             {{"tempfail", MilterFallback::kTempfail}, {"accept", MilterFallback::kAccept}},
                             "when a message cannot be processed: tempfail (the server keeps it "
                             "and retries) or accept (unchanged; with --add-header marked not "
                             "scanned, or tempfail where that cannot be asked for)")).live = kMilter;
  table.back().manual =
      "A temporary failure is answered 451 4.3.0. The verdict field not scanned (error) can be asked for at the end of the message only: a failure before it (out of memory while collecting, say) is answered with a temporary failure.";
  add(Choice<MilterFallback>("on-oversize", kMilter,
                             [](Settings& s, Command) -> MilterFallback& { return s.milter.on_oversize; },
                             {{"accept", MilterFallback::kAccept}, {"tempfail", MilterFallback::kTempfail}},
                             "for a message over the size limit: accept (unchanged, with "
                             "--add-header marked not scanned) or tempfail")).live = kMilter;
  table.back().manual =
      "With add-header, the milter takes the message to its end (keeping none of it) and accepts it with the verdict field not scanned (size), forged ones replaced.";

  // The scan protocol's server: qvmail daemon, or the milter's scan socket besides.
  add(Text("scan-socket", kServices, "ADDRESS", [](Settings& s, Command) -> std::string& { return s.daemon.socket; },
           "serve the scan protocol of `qvmail scan --daemon` here: unix:PATH, inet:PORT@HOST or "
           "inet6:PORT@[ADDRESS]"));
  // This and the following scan-protocol settings fill the daemon structure under both services,
  // because the milter can run the same server beside its own socket. The socket mode and group
  // differ here, as they go to a field chosen by command.
  add(Number<uint32_t>("max-connections", kServices, "N",
                       [](Settings& s, Command) -> uint32_t& { return s.daemon.max_connections; }, 1u,
                       100000u, "scan-protocol connections at once; more are answered busy"));
  // Has the same bounds as max-connections, and the two are checked separately, so a limit per
  // user above the overall one is accepted here.
  add(Number<uint32_t>("max-connections-per-user", kServices, "N",
                       [](Settings& s, Command) -> uint32_t& { return s.daemon.max_connections_per_user; },
                       1u, 100000u,
                       "on a unix socket: scan-protocol connections at once from one user; more "
                       "are answered busy"));
  table.back().manual =
      "The user is the peer's user id (SO_PEERCRED).";
  add(Size("max-bytes-in-flight", kServices,
           [](Settings& s, Command) -> uint64_t& { return s.daemon.max_bytes_in_flight; },
           "bytes of the messages held at once, over all scan-protocol connections; a request "
           "that would pass it is answered busy"));
  table.back().manual =
      "A streamed body counts when its header comes, a passed file (mapped, not copied; sparse or not, its size) before it is read.";
  // A repeated option adds to the vector in the order given. The entries are stored as text;
  // nothing at this point checks that they are valid networks.
  add(List("allow-network", kServices, "NETWORK",
           [](Settings& s, Command) -> std::vector<std::string>& { return s.daemon.allow_networks; },
           "on an inet socket: a network that may connect besides loopback (ADDRESS/BITS, IPv4 "
           "or IPv6; again for more); without one, a socket beyond loopback is refused"));
  table.back().manual =
      "An inet socket beyond loopback (inet:3310@0.0.0.0) without one is refused at start (exit 2), and a peer outside them is closed unanswered.";
  add(Text("scan-key", kServices, "FILE", [](Settings& s, Command) -> std::string& { return s.daemon.key_file; },
           "a file of at least 16 bytes the daemon and its clients share (qvmail scan "
           "--daemon-key): every request and answer is authenticated by its HMAC"));
  table.back().manual =
      "A key file anyone may read is refused. Give it to every daemon that a client with daemon-key reaches.";
  add(Number<uint32_t>("read-timeout", kServices, "SECONDS",
                       [](Settings& s, Command) -> uint32_t& { return s.daemon.read_timeout; }, 1u,
                       86400u,
                       "seconds a scan-protocol client has to send its whole request, and again "
                       "to take the answer"));
  table.back().manual =
      "A slow client loses its connection.";
  // Separate from scan-deadline, which limits the work on a message: this one limits how long the
  // client is kept waiting for its answer.
  add(Number<uint32_t>("scan-timeout", kServices, "SECONDS",
                       [](Settings& s, Command) -> uint32_t& { return s.daemon.scan_timeout; }, 1u,
                       86400u,
                       "seconds one scan may take before its client is answered with an error"));
  table.back().manual =
      "The client exits 75; the scan finishes in the background, holding its connection's place until then.";

  // Both services: the log, the user, the database's checks.
  add(Choice<qvservice::LogTarget>("log", kServices,
                                   [](Settings& s, Command) -> qvservice::LogTarget& { return s.service.log; },
                                   {{"stderr", qvservice::LogTarget::kStderr},
                                    {"syslog", qvservice::LogTarget::kSyslog}},
                                   "where the log goes: stderr or syslog (facility --log-facility, "
                                   "ident qvmail)"));
  table.back().manual =
      "On syslog the priorities are info (each message, start, reload, stop), warning (a tempfail, a failure of ours, running as root, the engine's warnings) and err (a database that fails to load, the engine's errors).";
  {
    // The block keeps this list local to one entry. The numbers come from the lookup by name and
    // are not written here, so they agree with what the logging code uses.
    std::vector<std::pair<std::string, int>> facilities;
    for (const char* name : {"mail", "daemon", "user", "local0", "local1", "local2", "local3",
                             "local4", "local5", "local6", "local7"}) {
      // The result is dereferenced without a test, so each name in the loop must be one that
      // SyslogFacility knows. A name added here has to be known there first.
      facilities.emplace_back(name, *qvservice::SyslogFacility(name));
    }
    add(Choice<int>("log-facility", kServices,
                    [](Settings& s, Command) -> int& { return s.service.log_facility; }, facilities,
                    "the syslog facility (mail: beside the mail server's own lines)"));
    // Choice has set the type to all eleven names joined by bars, which is long for a help line,
    // so a short word replaces it. The error for a wrong name still lists them all, because the
    // closure holds its own copy.
    table.back().type = "NAME";
  }
  table.back().manual =
      "One of mail (beside the mail server's lines in mail.log), daemon, user, local0 to local7.";
  add(Text("log-socket", kServices, "PATH", [](Settings& s, Command) -> std::string& { return s.service.log_socket; },
           "the syslog daemon's socket"));
  table.back().manual =
      "Inside a chroot or a container, its own.";
  add(Text("user", kServices, "NAME", [](Settings& s, Command) -> std::string& { return s.service.user; },
           "once the socket is open, run as this user (and its groups) for good; started as "
           "root without it, the service warns"));
  table.back().manual =
      "Its uid, primary group and groups, taken before the engine loads.";
  // The unbounded Number is needed here, because 0 is a valid answer that turns the periodic check
  // off. No upper limit applies beyond that of uint32_t.
  add(Number<uint32_t>("self-check", kServices, "SECONDS",
                       [](Settings& s, Command) -> uint32_t& { return s.service.self_check; },
                       "check the database folder for changes every N seconds and reload the "
                       "engine when it changed; 0: only on SIGHUP"));
  table.back().manual =
      "A database file added, removed or changed is reloaded once it held still across two checks, the second two seconds after the first. SIGHUP (systemctl reload qvmail-milter) reloads at once.";
  add(Flag("allow-test-signatures", kServices,
           [](Settings& s, Command) -> bool& { return s.service.allow_test_signatures; },
           "serve even when no database is found and only the project's test signatures load "
           "(they detect test files, no real malware); without it the service refuses to "
           "start, unless --database names them"));
  add(Number<uint32_t>("max-database-age", kServices, "DAYS",
                       [](Settings& s, Command) -> uint32_t& { return s.service.engine.max_age_days; },
                       "warn at start and at every check when the newest signatures are older "
                       "than DAYS; 0: never"));
  add(Choice<qvservice::ReloadMode>(
      "reload", kServices,
      [](Settings& s, Command) -> qvservice::ReloadMode& { return s.service.engine.reload; },
      {{"concurrent", qvservice::ReloadMode::kConcurrent},
       {"blocking", qvservice::ReloadMode::kBlocking}},
      "concurrent: load the new engine while the old one serves, which takes memory for both "
      "(when the available memory cannot hold a second engine, the reload is blocking and says "
      "so); blocking: free the old one first, new messages waiting for the load (up to 60 s, "
      "then a temporary failure)"));
  // The lower bound equals the minimum of uint32_t, but the upper one is narrower than the type,
  // and one narrow bound is enough for Number to add the check, so 101 is refused. A count cannot
  // fall by more than 100 percent, which is why 100 refuses nothing.
  add(Number<uint32_t>("max-signature-drop", kServices, "PERCENT",
                       [](Settings& s, Command) -> uint32_t& { return s.service.engine.max_signature_drop; },
                       0u, 100u,
                       "refuse a reload whose database has fewer signatures than the running one "
                       "by more than PERCENT, and keep the running one; 100: take any"));
  table.back().manual =
      "A database cut short (a .hdb cut at a line boundary, say) is refused with a warning, the running engine kept.";
  add(Text("metrics", kServices, "ADDRESS", [](Settings& s, Command) -> std::string& { return s.service.metrics; },
           "serve the service's counts as Prometheus text at http://ADDRESS/metrics "
           "(inet:PORT@127.0.0.1; beyond loopback only with --metrics-allow-network)"));
  // Kept apart from allow-network, so admitting a scraper to the metrics gives it no access to the
  // scan protocol.
  add(List("metrics-allow-network", kServices, "NETWORK",
           [](Settings& s, Command) -> std::vector<std::string>& { return s.service.metrics_allow_networks; },
           "with --metrics: a network (ADDRESS[/BITS]) besides loopback that may scrape; may be "
           "repeated"));

  // The stand-in host: for testing qvmail and the plug-in.
  add(Text("events", kPipeline, "FILE", [](Settings& s, Command) -> std::string& { return s.host.events; },
           "write every event as a JSON line to FILE"))
      .default_rule = "readable lines on standard error";
  table.back().in_process = true;
  // The field is signed and no bounds are given, so negative levels are accepted as well.
  add(Number<int32_t>("trace-level", kPipeline, "N",
                      [](Settings& s, Command) -> int32_t& { return s.host.trace_level; },
                      "start tracing at level N")).in_process = true;
  table.back().manual =
      "Every trace line and failure report goes into the report; given, they also go to standard error.";
  // excludes holds the other setting's name without the dashes, as name does, and must follow if
  // trace-level is renamed. The entry it refers to stands earlier in the table.
  add(Flag("no-trace", kPipeline, [](Settings& s, Command) -> bool& { return s.host.no_trace; },
           "leave tracing off")).excludes = "trace-level";
  table.back().in_process = true;
  // The lower bound of 1 differs from the minimum of uint64_t, so a check is added and 0 is
  // refused, although the field may hold 0 when the option is not given. Calls are counted from 1.
  add(Number<uint64_t>("fault", kPipeline, "N", [](Settings& s, Command) -> uint64_t& { return s.host.fault; },
                       1u, std::numeric_limits<uint64_t>::max(),
                       "make the N-th parameter-service call of the plug-in throw"));
  table.back().manual =
      "Counted over the plug-in's own parameter-service calls of each message (the host's filling of the tree is never faulted); qvmail scan needs jobs 1.";
  // Shares the bounds of fault and excludes it, since one asks for a single failing call and the
  // other for all from N on. With N = 3, calls 1 and 2 succeed and each later one throws.
  add(Number<uint64_t>("fault-from", kPipeline, "N",
                       [](Settings& s, Command) -> uint64_t& { return s.host.fault_from; }, 1u,
                       std::numeric_limits<uint64_t>::max(),
                       "make the N-th and every later parameter-service call of the plug-in "
                       "throw")).excludes = "fault";
  // Name and value are the same text in each pair: the field stays a string, and Choice is used to
  // refuse any word outside the list and to name the accepted ones.
  add(Choice<std::string>("fault-kind", kPipeline,
                          [](Settings& s, Command) -> std::string& { return s.host.fault_kind; },
                          {{"error", "error"}, {"null", "null"}, {"bad_alloc", "bad_alloc"}, {"std", "std"}},
                          "what an injected fault throws"));
  // Replaces the joined list of names in the type, as for log-facility.
  table.back().type = "KIND";
  add(Flag("strict", kPipeline, [](Settings& s, Command) -> bool& { return s.host.strict; },
           "run the stand-in host in strict mode: only what its contract promises"));
  // Marks the test options in one pass instead of at each entry. The match is by name, so renaming
  // one of the four without changing this condition would leave it unmarked, and nothing would
  // report that.
  for (Setting& setting : table) {
    if (setting.name == "fault" || setting.name == "fault-from" || setting.name == "fault-kind" ||
        setting.name == "strict") {
      setting.testing = true;
      setting.in_process = true;
    }
  }
  // Runs after the entries are complete, because Number has set show for both. Clearing it leaves
  // them, like the flags, without a default to print. fault-kind keeps its show, since its default
  // is a name the parser accepts.
  for (Setting& setting : table) {
    // A number's default shown for the fault options would say 0, which they refuse.
    if (setting.name == "fault" || setting.name == "fault-from") setting.show = nullptr;
  }
  return table;
}

}  // namespace

// The table is built on the first call, and C++ guarantees that happens once even if several
// threads call at the same time. Later calls return the same vector, so references to entries stay
// valid while the program runs. It is const and shared by all callers; parsed values live in the
// Settings that each caller passes to add and show.
const std::vector<Setting>& SettingsTable() {
  static const std::vector<Setting> table = MakeTable();
  return table;
}

}  // namespace qvmail_cmd
