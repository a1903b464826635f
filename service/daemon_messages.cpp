/*
 * Turns scan settings and answers into the JSON meta of frames and back. Both parsers go through
 * ParseObject, then check the type of each member before taking its value, and the first problem
 * ends the parse with its text. The member and status tables of the header drive the
 * unknown-member check and the status names, so a table row and the code that reads it have to
 * change together.
 */
#include "service/daemon_messages.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvservice {
namespace {

using json = nlohmann::json;

// Compares each row's status with its index, then the number of rows with kBusy's value plus one,
// here 4 + 1 = 5. The count relies on kBusy being the last enumerator.
constexpr bool StatusesInOrder() {
  for (size_t i = 0; i < std::size(kAnswerStatuses); ++i) {
    if (kAnswerStatuses[i].status != static_cast<AnswerStatus>(i)) return false;
  }
  return std::size(kAnswerStatuses) == static_cast<size_t>(AnswerStatus::kBusy) + 1;
}
static_assert(StatusesInOrder(), "kAnswerStatuses describes every AnswerStatus, in order");

bool KnownRequestMember(std::string_view name) {
  return std::any_of(std::begin(kRequestMembers), std::end(kRequestMembers),
                     [name](const MetaMember& member) { return name == member.name; });
}

// Parses `meta` as one JSON object; "" or what is wrong.
std::string ParseObject(std::string_view meta, json& object) {
  // The false turns exceptions off: a syntax error gives a discarded value, which the next test
  // catches.
  object = json::parse(meta.begin(), meta.end(), nullptr, false);
  if (object.is_discarded()) return "the frame's meta is not JSON";
  if (!object.is_object()) return "the frame's meta is not a JSON object";
  return "";
}

}  // namespace

// An empty add_header is left out because ParseScanSettings refuses an empty field name; the
// members without a condition are written even at their defaults.
std::string EncodeScanSettings(const ScanSettings& settings) {
  json meta = json::object();
  if (!settings.add_header.empty()) meta["add_header"] = settings.add_header;
  meta["strip_infected"] = settings.strip_infected;
  meta["max_message_size"] = settings.max_message_size;
  meta["on_infected"] = settings.on_infected;
  meta["on_suspicious"] = settings.on_suspicious;
  meta["report"] = settings.report;
  if (!settings.nonce.empty()) meta["nonce"] = settings.nonce;
  return meta.dump();
}

std::string ParseScanSettings(std::string_view meta, ScanSettings& settings) {
  json object;
  if (std::string problem = ParseObject(meta, object); !problem.empty()) return problem;
  // Members are stored as they are read, in the sorted key order of nlohmann's default object, so
  // a refusal leaves the earlier ones set. With a bad on_infected, for example, the nonce is
  // already in settings and can still cover the error answer.
  for (const auto& [key, value] : object.items()) {
    if (!KnownRequestMember(key)) {
      // The key is the client's text, so it is dumped as JSON: line breaks and control characters
      // come out escaped and the problem stays on one line.
      return "the request has a member this daemon does not know: " +
             json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (key == "add_header") {
      if (!value.is_string()) return "add_header is not a string";
      settings.add_header = value.get<std::string>();
      if (std::string problem = FieldNameProblem(settings.add_header); !problem.empty()) {
        return "add_header: " + problem;
      }
    } else if (key == "strip_infected" || key == "report") {
      if (!value.is_boolean()) return key + " is not true or false";
      (key == "report" ? settings.report : settings.strip_infected) = value.get<bool>();
    } else if (key == "on_infected" || key == "on_suspicious") {
      // Comparing the JSON value with a literal is the type check too: a number or null equals
      // neither word, so the string is taken only from a string.
      if (value != "tag" && value != "reject") return key + " is neither \"tag\" nor \"reject\"";
      (key == "on_infected" ? settings.on_infected : settings.on_suspicious) =
          value.get<std::string>();
    } else if (key == "nonce") {
      if (!value.is_string() || value.get<std::string>().size() > 64) {
        return "nonce is not a string of at most 64 characters";
      }
      settings.nonce = value.get<std::string>();
    } else if (key == "max_message_size") {
      // Negative and fractional numbers are not unsigned integers to the library, so -1 and 1.5
      // are refused rather than converted.
      if (!value.is_number_unsigned() || value.get<uint64_t>() == 0) {
        return "max_message_size is not a positive integer";
      }
      settings.max_message_size = value.get<uint64_t>();
    } else {
      // Reached by a name that has a row in kRequestMembers but no branch above.
      return "the request's member " + key + " is described but not read";
    }
  }
  return "";
}

std::string EncodeAnswer(const Answer& answer) {
  json meta = json::object();
  for (const auto& [status, name, meaning] : kAnswerStatuses) {
    if (status == answer.status) meta["status"] = name;
  }
  if (!answer.reason.empty()) meta["reason"] = answer.reason;
  if (!answer.report.empty()) meta["report"] = answer.report;
  // Invalid UTF-8 in a reason or report is replaced; the default handler would throw and leave the
  // client without an answer.
  return meta.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ParseAnswer(std::string_view meta, Answer& answer) {
  json object;
  if (std::string problem = ParseObject(meta, object); !problem.empty()) return problem;
  const auto status = object.find("status");
  if (status == object.end() || !status->is_string()) return "the answer has no status";
  bool known = false;
  for (const auto& [value, name, meaning] : kAnswerStatuses) {
    if (*status == name) {
      answer.status = value;
      known = true;
    }
  }
  if (!known) return "the answer's status is unknown";
  // Both fields may be missing here, and members of other names are ignored, unlike in a request;
  // a reason that is required is checked after the loop.
  for (const auto& [key, field] : {std::pair{"reason", &answer.reason},
                                  std::pair{"report", &answer.report}}) {
    const auto found = object.find(key);
    if (found == object.end()) continue;
    if (!found->is_string()) return std::string("the answer's ") + key + " is not a string";
    *field = found->get<std::string>();
  }
  if (answer.status != AnswerStatus::kDone && answer.reason.empty()) {
    return "the answer gives no reason";
  }
  return "";
}

std::string FieldNameProblem(std::string_view name) {
  if (name.empty()) return "the header field name is empty";
  for (const char c : name) {
    // 33 and 126 leave out the blank (32), DEL (127) and line breaks. A byte above 127 fails
    // either way: as a negative value where char is signed, as a large one where it is not.
    if (c < 33 || c > 126 || c == ':') {
      return "a header field name is printable ASCII without blanks or ':'";
    }
  }
  return "";
}

}  // namespace qvservice
