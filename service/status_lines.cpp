/*
 * Flattens the JSON status into lines of a name, a blank and a value. The parts it relies on are
 * checked first, then the top-level values, message counts, reloads and engine facts are written
 * in that order. Within a group the order is that of the JSON, which ordered_json keeps.
 */
#include "service/status_lines.h"

#include <nlohmann/json.hpp>

namespace qvservice {
namespace {

using json = nlohmann::ordered_json;

// dump would put quotes around a string; other values, nested ones included, become compact JSON
// on one line.
std::string Scalar(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string StatusLines(const std::string& text, std::string& lines) {
  // With exceptions off, bad JSON gives a discarded value, tested next.
  const json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return "the status is not a JSON object";
  // Reading a missing key from a const object is undefined, so contains comes first.
  if (!object.contains("messages") || !object["messages"].is_object() ||
      !object.contains("engine") || !object["engine"].is_object()) {
    return "the status has no messages or engine";
  }
  // Cleared only after the checks, so an error leaves the caller's text as it was.
  lines.clear();
  const auto line = [&lines](const std::string& name, const json& value) {
    lines += name + " " + Scalar(value) + "\n";
  };
  for (const char* key : {"service", "uptime_seconds", "connections", "engine_loads", "allowed_messages"}) {
    if (object.contains(key)) line(key, object[key]);
  }
  const std::pair<const char*, const char*> groups[] = {
      {"by_verdict", "messages"}, {"by_action", "action"}, {"unscanned", "unscanned"}};
  // A missing group counts as an empty object and gives no lines.
  for (const auto& [key, name] : groups) {
    const json& counts = object["messages"].value(key, json::object());
    for (const auto& [label, count] : counts.items()) line(std::string(name) + " " + label, count);
  }
  if (object.contains("reloads") && object["reloads"].is_object()) {
    for (const auto& [label, count] : object["reloads"].items()) line("reloads " + label, count);
  }
  if (object.contains("settings_reloads") && object["settings_reloads"].is_object()) {
    for (const auto& [label, count] : object["settings_reloads"].items()) {
      line("settings_reloads " + label, count);
    }
  }
  for (const auto& [key, value] : object["engine"].items()) {
    if (key == "versions" && value.is_array()) {
      for (const json& version : value) {
        if (!version.is_object()) continue;
        // A file "main" at version 7 gives "database version main 7".
        line("database version " + Scalar(version.value("file", json("?"))),
             version.value("version", json(0)));
      }
    } else {
      line("database " + key, value);
    }
  }
  return "";
}

}  // namespace qvservice
