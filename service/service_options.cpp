/*
 * Builds the log's options from a service's, leaving `ident` at its default, "qvmail".
 */
#include "service/service_options.h"

namespace qvservice {

LogOptions LogOptionsOf(const ServiceOptions& options, const std::string& prefix) {
  LogOptions log;
  log.target = options.log;
  log.prefix = prefix;
  log.facility = options.log_facility;
  log.socket = options.log_socket;
  return log;
}

}  // namespace qvservice
