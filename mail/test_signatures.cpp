/*
 * Locates the test signatures from the running program's own path: /opt/q/bin/x gives
 * /opt/q/share/qvmail/test-signatures, and an unreadable link falls back to the working directory.
 */
#include <filesystem>
#include <system_error>

#include "mail/scan_engine.h"

namespace qvmail {

std::string DefaultTestSignatures() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  const fs::path folder = error ? fs::path(".") : program.parent_path();
  return (folder / ".." / "share" / "qvmail" / "test-signatures").lexically_normal().string();
}

}  // namespace qvmail
