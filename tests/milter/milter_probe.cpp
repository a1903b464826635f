// A milter service with a fixed, trivial message step in place of the scanning pipeline, for
// the protocol-level tests of the service itself (callbacks, edits through the server, the
// failure and size answers, the socket's life cycle) with real clients: Postfix and miltertest.
// What it does to a message, keyed by marker strings in the body:
//   PROBE-FAIL   the step reports a failure;  PROBE-THROW  the step throws;
//   PROBE-STRIP  the body becomes "stripped\r\n" (needs --strip-infected);
//   otherwise    the last Subject field becomes "<Probe>:" and the old value (one is added when
//                there is none), and "X-Probe: seen" is added.
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "service/milter_edits.h"
#include "qvmail/settings.h"
#include "service/milter_service.h"
#include "service/service_signals.h"

namespace {

std::string Crlf(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

qvmail::MilterScan Probe(std::string_view raw, bool, const qvmail::MilterOptions&) {
  const std::string_view body = qvmail::MilterBody(raw);
  if (body.find("PROBE-THROW") != std::string_view::npos) throw std::runtime_error("probe threw");
  qvmail::MilterScan scan;
  scan.verdict = qvservice::Verdict::kClean;
  if (body.find("PROBE-FAIL") != std::string_view::npos) {
    scan.failed = true;
    scan.reason = "probe failure";
    return scan;
  }
  std::vector<qvmail::MilterField> fields = qvmail::ReadMilterFields(raw);
  qvmail::MilterField* subject = nullptr;
  for (qvmail::MilterField& field : fields) {
    if (field.name == "Subject") subject = &field;
  }
  if (subject != nullptr) {
    subject->value = "<Probe>:" + subject->value;
  } else {
    fields.push_back({"Subject", "<Probe>:"});
  }
  fields.push_back({"X-Probe", "seen"});
  for (const qvmail::MilterField& field : fields) {
    scan.output += field.name + ": " + Crlf(field.value) + "\r\n";
  }
  scan.output += "\r\n";
  scan.output += body.find("PROBE-STRIP") != std::string_view::npos ? "stripped\r\n"
                                                                     : std::string(body);
  scan.changed = true;
  scan.detections = {"Probe.Marker"};
  return scan;
}

}  // namespace

int main(int argc, char** argv) {
  qvservice::PrepareServiceSignals();
  CLI::App app{"The milter service with a fixed probe step, for its protocol tests.",
               "milter_probe"};
  qvmail_cmd::Settings settings = qvmail_cmd::DefaultSettings(qvmail_cmd::kMilter);
  qvmail_cmd::AddSettings(app, settings, qvmail_cmd::kMilter);
  uint64_t max_size = qvmail::MilterOptions{}.max_size;
  app.add_option("--max-size", max_size, "the largest message handled, in bytes");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  qvmail::MilterOptions options = settings.milter;
  options.strip_infected = settings.request.strip_infected;
  options.max_size = max_size;
  std::mutex log_mutex;
  const qvmail::MilterLog log = [&log_mutex](qvservice::LogPriority, const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(stderr, "milter_probe: %s\n", line.c_str());
    std::fflush(stderr);
  };
  try {
    return qvmail::RunMilter(options, Probe, log);
  } catch (const qvmail::MilterError& error) {
    log(qvservice::LogPriority::kError, error.what());
    return 2;
  }
}
