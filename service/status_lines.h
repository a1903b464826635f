// The status request's answer (service/service_state.h's StatusJson) as lines for a person, as
// `qvmail status` prints them. Light: JSON only, so that the command loads no engine.
#pragma once

#include <string>

namespace qvservice {

// One line per fact: "service milter", "uptime 3600 s", "messages clean 12", "action reject 2",
// "unscanned skipped 1", "reloads failed 0", "connections 3", "database signatures 27431", ...
// Returns what is wrong with `json` in one line, or "" with `lines` filled. Never throws.
std::string StatusLines(const std::string& json, std::string& lines);

}  // namespace qvservice
