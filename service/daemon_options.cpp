/*
 * Binds command-line options to the caller's variables through CLI11. Nothing is parsed here: the
 * callbacks and targets are used when the caller runs the parse, and the checks attached to an
 * option refuse a bad value then. Defaults shown in the help are the values the variables hold at
 * registration.
 */
#include "service/daemon_options.h"

#include <cstdint>
#include <exception>

namespace qvservice {

void AddSocketAccessOptions(CLI::App& command, uint32_t& mode, std::string& group) {
  command
      .add_option_function<std::string>(
          "--socket-mode",
          [&mode](const std::string& text) {
            // Counts the characters stoul consumed, so that trailing text is noticed: 0660 uses 4
            // of 4 and gives 432, while 0680 stops at the 8 with 2 of 4 used and is refused.
            size_t used = 0;
            unsigned long parsed = 0;
            try {
              parsed = std::stoul(text, &used, 8);
            } catch (const std::exception&) {
              // stoul throws for text without digits and for a number out of range; text such as
              // abc then fails the length test below and gets the same message as other bad modes.
              used = 0;
            }
            // 07777 covers the nine permission bits with set-user-ID, set-group-ID and sticky.
            if (used != text.size() || parsed > 07777) {
              throw CLI::ValidationError("--socket-mode", "'" + text + "' is not an octal file mode");
            }
            mode = static_cast<uint32_t>(parsed);
          },
          "a unix socket's mode, octal (default 0660); the mail server's user must be able to "
          "write it")
      ->type_name("MODE");
  command.add_option("--socket-group", group,
                     "give a unix socket to this group (the mail server's, say postfix)")
      ->type_name("GROUP");
}

void AddDaemonOptions(CLI::App& command, DaemonOptions& options, bool socket_required,
                      const CLI::Validator& sizes) {
  // Done before the option is bound, so that a preset address does not survive when the option is
  // not given.
  if (!socket_required) options.socket.clear();
  command.add_option("--scan-socket", options.socket,
                     std::string("serve the scan protocol of `qvmail scan --daemon` here: "
                                 "unix:PATH, inet:PORT@HOST or inet6:PORT@[ADDRESS]") +
                         (socket_required ? " (default " + std::string(kDefaultDaemonSocket) + ")"
                                          : ""))
      ->type_name("ADDRESS");
  // The range starts at 1 because Accept compares with >=: a limit of 0 would answer every
  // connection busy.
  command.add_option("--max-connections", options.max_connections,
                     "scan-protocol connections at once; more are answered busy")
      ->type_name("N")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  command.add_option("--max-connections-per-user", options.max_connections_per_user,
                     "on a unix socket: scan-protocol connections at once from one user; more are "
                     "answered busy")
      ->type_name("N")
      ->check(CLI::Range(1u, 100000u))
      ->capture_default_str();
  // transform lets the validator rewrite the text before it is converted to a number, which a
  // check could not do.
  command.add_option("--max-bytes-in-flight", options.max_bytes_in_flight,
                     "bytes of the messages held at once, over all scan-protocol connections; a "
                     "request that would pass it is answered busy")
      ->type_name("BYTES")
      ->transform(sizes)
      ->capture_default_str();
  // The networks stay text here; the server's constructor hands them to PeerNetworks and reports a
  // runtime_error from it as a SocketError.
  command.add_option("--allow-network", options.allow_networks,
                     "on an inet socket: a network that may connect besides loopback (ADDRESS/BITS, "
                     "IPv4 or IPv6; again for more); without one, a socket beyond loopback is "
                     "refused")
      ->type_name("NETWORK");
  command.add_option("--scan-key", options.key_file,
                     "a file of at least 16 bytes the daemon and its clients share (qvmail scan "
                     "--daemon-key): every request and answer is authenticated by its HMAC")
      ->type_name("FILE");
  // At 0 the deadline would have passed before the first read, hence the lower bound. The server
  // also uses this time to limit the draining of unread bytes.
  command.add_option("--read-timeout", options.read_timeout,
                     "seconds a scan-protocol client has to send its whole request, and again to "
                     "take the answer")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  command.add_option("--scan-timeout", options.scan_timeout,
                     "seconds one scan may take before its client is answered with an error")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
}

}  // namespace qvservice
