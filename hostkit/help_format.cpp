#include "hostkit/help_format.h"

#include <memory>
#include <sstream>
#include <vector>

namespace hostkit {
namespace {

// The value's name of a type name such as "N:UINT in [1 - 100000]": "N".
std::string ValueName(const std::string& type_name) { return type_name.substr(0, type_name.find(':')); }

// "1 to 100000" from a range validator's "UINT in [1 - 100000]" within the type name; empty
// for anything else.
std::string RangeOf(const std::string& type_name) {
  const size_t open = type_name.find(" in [");
  const size_t close = type_name.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string range = type_name.substr(open + 5, close - open - 5);
  const size_t dash = range.find(" - ");
  if (dash == std::string::npos) return "";
  const std::string low = range.substr(0, dash);
  const std::string high = range.substr(dash + 3);
  // A range up to a type's largest value is a lower bound alone.
  if (high == "18446744073709551615" || high == "4294967295") return "at least " + low;
  return low + " to " + high;
}

}  // namespace

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
  std::ostringstream out;
  out << make_description(app) << make_usage(app, name) << make_groups(app, mode)
      << make_positionals(app) << make_subcommands(app, mode) << '\n'
      << make_footer(app);
  return out.str();
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  std::ostringstream out;
  std::string left = make_option_name(opt, is_positional);
  if (!is_positional) left += make_option_opts(opt);
  CLI::detail::format_help(out, left, make_option_desc(opt), column_width_);
  return out.str();
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
  if (opt->get_type_size() == 0) return "";
  std::string text;
  const std::string value = ValueName(opt->get_type_name());
  if (!value.empty()) text += " " + value;
  if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
  return text;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  std::string description = opt->get_description();
  std::vector<std::string> notes;
  if (opt->get_type_size() != 0) {
    const std::string range = RangeOf(opt->get_type_name());
    if (!range.empty()) notes.push_back(range);
    if (!opt->get_default_str().empty() && description.find("default") == std::string::npos) {
      notes.push_back("default " + opt->get_default_str());
    }
  }
  for (const CLI::Option* other : opt->get_excludes()) notes.push_back("not with " + other->get_name());
  for (const CLI::Option* other : opt->get_needs()) notes.push_back("needs " + other->get_name());
  if (opt->get_required()) notes.push_back("required");
  if (notes.empty()) return description;
  std::string joined;
  for (const std::string& note : notes) joined += (joined.empty() ? "" : "; ") + note;
  // A description that ends in a parenthesis of its own about the default takes the notes in it.
  const size_t open = description.rfind('(');
  if (!description.empty() && description.back() == ')' && open != std::string::npos &&
      description.find("default", open) != std::string::npos) {
    description.pop_back();
    return description + "; " + joined + ")";
  }
  return description + (description.empty() ? "" : " ") + "(" + joined + ")";
}

void UseHelpFormatter(CLI::App& app) { app.formatter(std::make_shared<HelpFormatter>()); }

}  // namespace hostkit
