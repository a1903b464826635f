// qvmail_settings: writes a document made from the table of settings on standard output, for
// the build and for the test that checks the documents against the table.
//   qvmail_settings manual VERSION   qvmail.conf(5) in roff
//   qvmail_settings conf             the package's qvmail.conf (CMake's @VARIABLES@ unexpanded)
//   qvmail_settings markdown         docs/settings.md
//   qvmail_settings json             the table, for tests
#include <cstdio>
#include <string>

#include "qvmail/settings_document.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  std::string text;
  if (what == "manual" && argc == 3) {
    text = qvmail_cmd::ConfManualPage(argv[2]);
  } else if (what == "conf" && argc == 2) {
    text = qvmail_cmd::PackageConf();
  } else if (what == "markdown" && argc == 2) {
    text = qvmail_cmd::SettingsMarkdown();
  } else if (what == "json" && argc == 2) {
    text = qvmail_cmd::SettingsJson();
  } else {
    std::fprintf(stderr, "usage: qvmail_settings manual VERSION | conf | markdown | json\n");
    return 2;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
