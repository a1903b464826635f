// The --help text of our programs, made to be read by people and by help2man alike: an option's
// left column is its name and its value's name only ("--max-connections N"), and what the
// parser knows besides (the range, the default, the options it excludes) is said in words at
// the end of its description. Positionals are listed after the options, so that a manual's
// DESCRIPTION is the program's description alone.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace hostkit {

class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_option(const CLI::Option* opt, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
};

// Gives `app` the HelpFormatter; its subcommands added afterwards inherit it.
void UseHelpFormatter(CLI::App& app);

}  // namespace hostkit
