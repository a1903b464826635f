// qvmail_engine_limit: the engine-only limit of the mail throughput benchmark. Scans the pieces
// qvmail_dump_parts wrote (every part and every other reading the pipeline hands the engine,
// each as the pipeline hands it: Scan, ScanMessage for a whole message, or ScanBytes for raw
// header blocks), in one thread of one process, with qvmail's scan engine (the same
// libclamav settings and limits, mail/scan_engine.h) and nothing else: no MIME analysis, no
// tree, no plug-in, no output. Every part is read into memory before the clock starts.
//
//   qvmail_engine_limit PARTS_DIR [--database PATH]   # scan, then print the figures
//   qvmail_engine_limit --load-only [--database PATH] # load the engine only
//
// Prints one JSON object on standard output: load_seconds, rss_before_kib, rss_after_load_kib
// (the process's resident memory before and after the engine's load), signatures, and when
// scanning: messages, parts, bytes, scan_seconds, infected_messages (messages with an object
// of status infected) and scan_cpu_seconds (the process's processor time while scanning). Exit 0, or 2 with one line on standard error.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail/scan_engine.h"

namespace {

struct Part {
  std::string message;
  std::string name;
  std::string content;
  bool whole_message = false;  // scanned with ScanMessage
  bool bytes_only = false;     // scanned with ScanBytes
};

int Fail(const std::string& line) {
  std::fprintf(stderr, "qvmail_engine_limit: %s\n", line.c_str());
  return 2;
}

// The process's resident memory in KiB, from /proc/self/status (0 when unreadable).
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

bool ReadParts(const std::string& dir, std::vector<Part>& parts, std::string& error) {
  std::ifstream index(dir + "/index.tsv");
  if (!index) {
    error = dir + "/index.tsv: cannot read the index (written by qvmail_dump_parts)";
    return false;
  }
  std::string line;
  while (std::getline(index, line)) {
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 4 || (fields[3] != "scan" && fields[3] != "message" && fields[3] != "bytes")) {
      error = dir + "/index.tsv: a line that is not four fields ending in scan, message or bytes: " + line;
      return false;
    }
    const std::string file = dir + "/" + fields[1];
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = file + ": cannot read the part";
      return false;
    }
    parts.push_back(Part{fields[0], fields[2],
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                         fields[3] == "message", fields[3] == "bytes"});
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string parts_dir;
  qvmail::EngineOptions options;
  bool load_only = false;
  for (int arg = 1; arg < argc; ++arg) {
    const std::string word = argv[arg];
    if (word == "--load-only") {
      load_only = true;
    } else if (word == "--database" && arg + 1 < argc) {
      options.database = argv[++arg];
    } else if (!word.empty() && word[0] != '-' && parts_dir.empty()) {
      parts_dir = word;
    } else {
      return Fail("unexpected argument '" + word +
                  "' (usage: qvmail_engine_limit PARTS_DIR|--load-only [--database PATH])");
    }
  }
  if (parts_dir.empty() == !load_only) return Fail("give either PARTS_DIR or --load-only");

  std::vector<Part> parts;
  std::string error;
  if (!load_only && !ReadParts(parts_dir, parts, error)) return Fail(error);

  const long rss_before = ResidentKib();
  const auto load_start = std::chrono::steady_clock::now();
  std::unique_ptr<qvmail::ScanEngine> engine;
  try {
    engine = qvmail::ScanEngine::Load(options, {});
  } catch (const qvmail::EngineError& failure) {
    return Fail(failure.what());
  }
  const double load_seconds = Seconds(load_start);
  const long rss_after = ResidentKib();
  std::printf("{\"load_seconds\": %.6f, \"rss_before_kib\": %ld, \"rss_after_load_kib\": %ld, \"signatures\": %u",
              load_seconds, rss_before, rss_after, engine->info().signatures);
  if (!load_only) {
    std::set<std::string> messages, infected;
    std::size_t bytes = 0;
    const std::clock_t cpu_start = std::clock();
    const auto scan_start = std::chrono::steady_clock::now();
    bool read_as_mail = false;
    for (const Part& part : parts) {
      for (const qvmail::ScannedObject& object :
           part.whole_message ? engine->ScanMessage(part.content, part.name, read_as_mail)
           : part.bytes_only  ? engine->ScanBytes(part.content, part.name)
                              : engine->Scan(part.content, part.name)) {
        if (object.status == qvmail::ObjectStatus::kInfected) infected.insert(part.message);
      }
    }
    const double scan_seconds = Seconds(scan_start);
    const double scan_cpu_seconds =
        static_cast<double>(std::clock() - cpu_start) / static_cast<double>(CLOCKS_PER_SEC);
    for (const Part& part : parts) {
      messages.insert(part.message);
      bytes += part.content.size();
    }
    std::printf(", \"messages\": %zu, \"parts\": %zu, \"bytes\": %zu, \"scan_seconds\": %.6f, \"scan_cpu_seconds\": %.6f, \"infected_messages\": %zu",
                messages.size(), parts.size(), bytes, scan_seconds, scan_cpu_seconds, infected.size());
  }
  std::printf("}\n");
  return 0;
}
