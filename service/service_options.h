// The settings every long-running service takes (the milter's, the daemon's): where the log
// goes, whose user the service runs as, how often the database is checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/engine_holder.h"
#include "service/service_log.h"

namespace qvservice {

struct ServiceOptions {
  LogTarget log = LogTarget::kStderr;
  int log_facility = LogOptions{}.facility;     // syslog: mail
  std::string log_socket = LogOptions{}.socket; // syslog: /dev/log
  std::string user;                             // empty: keep the user started as
  uint32_t self_check = kDefaultSelfCheckSeconds;
  // Serve even when no database was found but the project's test signatures.
  bool allow_test_signatures = false;
  HolderPolicy engine;  // reload, max-database-age, max-signature-drop
  std::string metrics;  // --metrics: where the metrics are served; empty: nowhere
  std::vector<std::string> metrics_allow_networks;  // who may scrape besides loopback
};

// The log options of `options`, standard error's lines prefixed with `prefix` ("qvmail milter: ").
LogOptions LogOptionsOf(const ServiceOptions& options, const std::string& prefix);

}  // namespace qvservice
