#include <grp.h>
#include <libmilter/mfapi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service/milter_callbacks.h"
#include "service/skip_rules.h"
#include "service/milter_service.h"

namespace qvmail {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The path of a unix socket address ("unix:PATH", "local:PATH"); empty for the other kinds.
std::string UnixPath(const std::string& socket) {
  for (const char* prefix : {"unix:", "local:"}) {
    if (StartsWith(socket, prefix)) return socket.substr(std::strlen(prefix));
  }
  return {};
}

bool ValidPort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long port = std::stoul(text);
  return port >= 1 && port <= 65535;
}

void SetSocketAccess(const MilterOptions& options) {
  const std::string path = UnixPath(options.socket);
  if (path.empty()) return;
  if (!options.socket_group.empty()) {
    const group* entry = getgrnam(options.socket_group.c_str());
    if (entry == nullptr) throw MilterError("--socket-group: no group '" + options.socket_group + "'");
    if (chown(path.c_str(), static_cast<uid_t>(-1), entry->gr_gid) != 0) {
      throw MilterError("cannot give socket " + path + " to group " + options.socket_group + ": " +
                        std::strerror(errno));
    }
  }
  if (chmod(path.c_str(), static_cast<mode_t>(options.socket_mode)) != 0) {
    throw MilterError("cannot set the mode of socket " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

void CheckMilterOptions(const MilterOptions& options) {
  const std::string& socket = options.socket;
  if (StartsWith(socket, "unix:") || StartsWith(socket, "local:")) {
    if (UnixPath(socket).empty()) throw MilterError("--socket " + socket + ": no path");
  } else if (StartsWith(socket, "inet:") || StartsWith(socket, "inet6:")) {
    const std::string rest = socket.substr(socket.find(':') + 1);
    // The host is required: without it libmilter listens on every interface.
    const size_t at = rest.find('@');
    if (at == std::string::npos || !ValidPort(rest.substr(0, at)) || at + 1 == rest.size()) {
      throw MilterError("--socket " + socket +
                        ": expected inet:PORT@HOST with a port 1-65535 and a host");
    }
  } else {
    throw MilterError("--socket " + socket + ": expected unix:PATH or inet:PORT@HOST");
  }
  if (options.socket_mode > 07777) throw MilterError("--socket-mode: not a file mode");
  if (!options.socket_group.empty() && getgrnam(options.socket_group.c_str()) == nullptr) {
    throw MilterError("--socket-group: no group '" + options.socket_group + "'");
  }
  if (options.max_size == 0) throw MilterError("the message size limit must be at least 1 byte");
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunMilter(const MilterOptions& options, const MessageScanner& scanner, const MilterLog& log) {
  CheckMilterOptions(options);
  BlockStopSignals();
  SkipRules skip;
  if (!options.skip_rules.empty()) {
    try {
      skip = SkipRules::Load(options.skip_rules);
    } catch (const SkipRulesError& error) {
      throw MilterError(std::string("--skip-rules: ") + error.what());
    }
  }
  const MilterRuntime runtime{&options, &scanner, &log, &skip};
  std::string connection = options.socket;
  if (smfi_setconn(connection.data()) != MI_SUCCESS) {
    throw MilterError("--socket " + options.socket + ": libmilter refused it");
  }
  if (smfi_register(MilterDescription(runtime)) != MI_SUCCESS) {
    throw MilterError("libmilter refused to register the milter");
  }
  // `true`: a stale unix socket left by an earlier run is removed first.
  if (smfi_opensocket(true) != MI_SUCCESS) {
    throw MilterError("cannot open socket " + options.socket +
                      " (in use, or its folder missing or not writable)");
  }
  try {
    SetSocketAccess(options);
  } catch (const MilterError&) {
    if (const std::string path = UnixPath(options.socket); !path.empty()) unlink(path.c_str());
    throw;
  }
  if (!options.skip_rules.empty()) {
    log("skip rules: " + std::to_string(skip.size()) + " from " + options.skip_rules);
  }
  log("listening on " + options.socket);
  const int result = smfi_main();
  // libmilter leaves its unix socket behind; a clean stop removes it.
  if (const std::string path = UnixPath(options.socket); !path.empty()) unlink(path.c_str());
  log(result == MI_SUCCESS ? "stopped" : "stopped: the listener failed");
  return result == MI_SUCCESS ? 0 : 1;
}

}  // namespace qvmail
