#include <grp.h>
#include <libmilter/mfapi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <utility>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "service/daemon_socket.h"
#include "service/listen_socket.h"
#include "service/milter_callbacks.h"
#include "service/skip_rules.h"
#include "service/milter_service.h"
#include "service/service_signals.h"

namespace qvmail {
namespace {

using qvservice::LogPriority;

// The listen address of `options`; throws MilterError naming the option.
qvservice::ListenAddress AddressOf(const MilterOptions& options) {
  try {
    return qvservice::ParseListenAddress(options.socket);
  } catch (const qvservice::SocketError& error) {
    throw MilterError(std::string("--") + error.what());
  }
}

// The skip rules' count and warnings, when `settings` name a file.
void LogSkipRules(const MilterSettings& settings, const MilterLog& log) {
  if (settings.options.skip_rules.empty()) return;
  log(LogPriority::kInfo, "skip rules: " + std::to_string(settings.skip.size()) + " from " +
                              settings.options.skip_rules);
  for (const std::string& warning : settings.skip.warnings()) {
    log(LogPriority::kWarning, "--skip-rules: " + warning);
  }
}

}  // namespace

void CheckMilterOptions(const MilterOptions& options) {
  const qvservice::ListenAddress address = AddressOf(options);
  bool beyond = false;
  try {
    beyond = !options.listen_beyond_host && qvservice::ListensBeyondHost(address);
  } catch (const qvservice::SocketError& error) {
    throw MilterError(error.what());
  }
  if (beyond) {
    throw MilterError("socket " + options.socket +
                      ": listens beyond this host, and the milter protocol has no "
                      "authentication; give --listen-beyond-host if mail servers elsewhere must "
                      "reach it (and let only them through)");
  }
  if (options.socket_mode > 07777) throw MilterError("--socket-mode: not a file mode");
  if (!options.socket_group.empty() && getgrnam(options.socket_group.c_str()) == nullptr) {
    throw MilterError("--socket-group: no group '" + options.socket_group + "'");
  }
  if (options.max_size == 0) throw MilterError("the message size limit must be at least 1 byte");
  if (!options.skip_rules.empty()) LoadSkipRules(options);
  const SkipRules outbound = OutboundNetworks(options);
  if ((options.outbound_authenticated || !outbound.empty()) &&
      options.on_outbound == MilterOptions::OutboundAction::kMark && options.verdict_field.empty()) {
    throw MilterError("--on-outbound mark: outbound mail is marked by the verdict field alone, "
                      "which needs --add-header (or --on-outbound reject)");
  }
}

SkipRules OutboundNetworks(const MilterOptions& options) {
  std::string lines;
  size_t pos = 0;
  const std::string& list = options.outbound_networks;
  while (pos < list.size()) {
    const size_t begin = list.find_first_not_of(", \t", pos);
    if (begin == std::string::npos) break;
    size_t end = list.find_first_of(", \t", begin);
    if (end == std::string::npos) end = list.size();
    lines += "Net:" + list.substr(begin, end - begin) + "\n";
    pos = end;
  }
  try {
    // Each item is a line: an error names the item by its place in the list.
    return SkipRules::Parse("item", lines);
  } catch (const SkipRulesError& error) {
    throw MilterError(std::string("--outbound-networks: ") + error.what());
  }
}

SkipRules LoadSkipRules(const MilterOptions& options) {
  if (options.skip_rules.empty()) return SkipRules();
  try {
    return SkipRules::Load(options.skip_rules);
  } catch (const SkipRulesError& error) {
    throw MilterError(std::string("--skip-rules: ") + error.what());
  }
}

struct MilterListener::Private {
  Private(const MilterOptions& opened, const MilterLog& to)
      : options(opened), log(to), address(AddressOf(opened)) {}

  const MilterOptions& options;
  const MilterLog& log;
  qvservice::ListenAddress address;
  const MessageScanner* scanner = nullptr;
  MilterRuntime runtime{};
  qvservice::Pinned<MilterSettings> settings{nullptr};
  qvservice::FileIdentity socket_file;  // a unix socket's file as opened
  bool open = false;
  MilterFlight flight;

  bool served = false;  // smfi_main ran: libmilter has closed its socket and freed its locks

  // Closes libmilter's socket unless smfi_main did (smfi_stop after smfi_main has returned would
  // use the locks it destroyed), and removes the socket file if it is still ours.
  void Close() {
    if (!open) return;
    open = false;
    if (!served) smfi_stop();
    std::string reason;
    if (address.kind == qvservice::ListenAddress::Kind::kUnix &&
        !qvservice::RemoveOwnUnixSocket(address.path, socket_file, reason)) {
      log(LogPriority::kWarning, reason);
    }
  }
};

MilterListener::MilterListener(const MilterOptions& options, const MilterLog& log)
    : impl_(new Private(options, log)) {
  CheckMilterOptions(options);
  Private& p = *impl_;
  p.settings.Replace(std::make_shared<const MilterSettings>(
      MilterSettings{options, LoadSkipRules(options), OutboundNetworks(options)}));
  p.runtime = MilterRuntime{&options, &p.scanner, &log, &p.settings, nullptr, &p.flight};
  try {
    qvservice::ClaimListenAddress(p.address);
  } catch (const qvservice::SocketError& error) {
    throw MilterError(error.what());
  }
  std::string connection = options.socket;
  if (smfi_setconn(connection.data()) != MI_SUCCESS) {
    throw MilterError("--socket " + options.socket + ": libmilter refused it");
  }
  if (smfi_register(MilterDescription(p.runtime)) != MI_SUCCESS) {
    throw MilterError("libmilter refused to register the milter");
  }
  // The address was claimed above: nothing is to be removed first.
  std::optional<qvservice::UnixSocketCreation> creation;
  if (p.address.kind == qvservice::ListenAddress::Kind::kUnix) {
    try {
      creation.emplace(p.address, qvservice::UnixSocketAccess{options.socket_mode, options.socket_group});
    } catch (const qvservice::SocketError& error) {
      throw MilterError(error.what());
    }
  }
  errno = 0;
  const int opened = smfi_opensocket(false);
  creation.reset();
  if (opened != MI_SUCCESS) {
    const int error = errno;
    throw MilterError("socket " + options.socket + ": libmilter cannot open it" +
                      (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
  }
  p.open = true;
  if (p.address.kind == qvservice::ListenAddress::Kind::kUnix) {
    p.socket_file = qvservice::IdentityOf(p.address.path);
  }
}

MilterListener::~MilterListener() { impl_->Close(); }

long MilterListener::Reconfigure(const MilterOptions& next) {
  CheckMilterOptions(next);
  auto settings = std::make_shared<const MilterSettings>(
      MilterSettings{next, LoadSkipRules(next), OutboundNetworks(next)});
  LogSkipRules(*settings, impl_->log);
  return impl_->settings.Replace(std::move(settings));
}

namespace {

// How long a stop waits for the messages in progress before it leaves them.
constexpr std::chrono::seconds kStopGrace{60};

// Asks libmilter's listener to stop, promptly. Its stop waits for the listener's lock, which the
// listener holds through each wait for a connection (five seconds long): connections of our
// own, each closed at once, end those waits until the stop has gone through. A session of one
// reads the end of its connection and closes without a message.
void StopListener(const qvservice::ListenAddress& address) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&stopped] {
    smfi_stop();
    stopped = true;
  });
  for (int tries = 0; tries < 1000 && !stopped; ++tries) {
    bool refused = false;
    try {
      ::close(qvservice::Connect(
          address, std::chrono::steady_clock::now() + std::chrono::milliseconds(100), refused));
    } catch (const qvservice::SocketError&) {
      // Closed already, or out of reach: the listener stops at the end of its wait.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopper.join();
}

// Waits for the messages in progress to end, up to kStopGrace or until smfi_main has returned
// (`finished`); logs how many it waits for and any it leaves.
void WaitForMessages(const MilterFlight& flight, const std::atomic<bool>& finished,
                     const MilterLog& log) {
  const long waiting = flight.messages;
  if (waiting <= 0) return;
  log(LogPriority::kInfo, "stopping once the messages in progress end: " + std::to_string(waiting));
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (flight.messages > 0 && !finished) {
    if (std::chrono::steady_clock::now() > deadline) {
      log(LogPriority::kWarning, "messages in progress left unanswered: " +
                                     std::to_string(flight.messages.load()));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int MilterListener::Serve(const MessageScanner& scanner, const std::function<void()>& signals,
                          qvservice::ServiceState* state) {
  Private& p = *impl_;
  p.scanner = &scanner;
  p.runtime.state = state;
  LogSkipRules(*p.settings.Current(), p.log);
  p.log(LogPriority::kInfo, "listening on " + p.options.socket);
  int result = MI_SUCCESS;
  std::atomic<bool> finished{false};
  // libmilter blocks the stop signals on its own threads; its signal thread's wait never
  // returns, and the main thread takes every signal sent to the process (service_signals.h).
  std::thread server([&result, &finished] {
    result = smfi_main();
    finished = true;
    qvservice::WakeServiceSignalWaiter();
  });
  p.served = true;
  if (signals) {
    signals();
  } else {
    qvservice::ServeSignals([&p] { p.log(LogPriority::kInfo, "SIGHUP: nothing to reload"); },
                            [&p](const std::string& line) { p.log(LogPriority::kInfo, line); });
  }
  // smfi_main that returned before a stop was asked failed on its own. Once a stop is asked,
  // what it returns is that stop's: asked while smfi_main is still starting, it returns a failure.
  const bool failed_alone = finished;
  // libmilter serves its connections only until smfi_main returns (its pool of session threads
  // ends with it): the messages in progress end first, while it still serves.
  p.flight.stopping = true;
  if (!finished) WaitForMessages(p.flight, finished, p.log);
  // Not once smfi_main has returned (its listener failed): its locks are gone.
  if (!finished) StopListener(p.address);
  server.join();
  // libmilter leaves its unix socket behind when it runs as root; a clean stop removes it.
  p.Close();
  const bool failed = failed_alone && result != MI_SUCCESS;
  p.log(failed ? LogPriority::kError : LogPriority::kInfo,
        failed ? "stopped: the listener failed" : "stopped");
  return failed ? 1 : 0;
}

int RunMilter(const MilterOptions& options, const MessageScanner& scanner, const MilterLog& log) {
  MilterListener listener(options, log);
  return listener.Serve(scanner, {});
}

}  // namespace qvmail
