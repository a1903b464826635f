// qvmail_dump_parts: writes every piece of content qvmail's pipeline hands the scan engine for
// each message, so that the engine-only benchmark scans exactly those bytes and nothing else:
// each part as qvmail's MIME analysis finds it (with the files embedded in a text,
// mail/content_scan.h) and every other reading (mail/second_reading.h), recorded from the
// pipeline's own functions as they scan (ScanRecording), not written out again here.
//
//   qvmail_dump_parts OUTPUT_DIR [--database PATH] MESSAGE...
//
// OUTPUT_DIR (created; must not exist yet) receives one file per piece, `p<n>.part`, and
// `index.tsv`: one line per piece, "<message file>\t<part file>\t<name given to the
// engine>\t<how>", in the pipeline's order; <how> is "scan" (ScanEngine::Scan), "message"
// (ScanEngine::ScanMessage) or "bytes" (ScanEngine::ScanBytes). The engine the readings are scanned with (whose results decide
// some of them) loads PATH, by default the test signatures. Exit 0, or 2 with one line on
// standard error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/content_scan.h"
#include "mail/mail_message.h"
#include "mail/pipeline.h"
#include "mail/scan_engine.h"
#include "mail/second_reading.h"

namespace {

int Fail(const std::string& line) {
  std::fprintf(stderr, "qvmail_dump_parts: %s\n", line.c_str());
  return 2;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

// Tabs and line breaks in a name would break the index's lines.
std::string IndexField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// What the pipeline hands the engine for `raw`: its parts scanned as ProcessMessage scans them
// (mail/pipeline.cpp), then ReadOtherwise.
std::vector<qvmail::RecordedScan> EngineInputs(const std::string& raw, const qvmail::ScanEngine& engine) {
  std::vector<qvmail::RecordedScan> scans;
  const qvmail::ScanRecording recording(scans);
  const qvmail::ParsedMessage parsed = qvmail::AnalyseMessage(raw);
  std::vector<qvmail::PartOutcome> parts;
  for (const qvmail::MailPart& part : parsed.parts) {
    qvmail::PartOutcome record;
    record.objects = qvmail::ScanContent(engine, part.content,
                                         part.file_name.empty() ? part.content_type : part.file_name,
                                         part.content_type.rfind("text/", 0) == 0);
    parts.push_back(std::move(record));
  }
  qvmail::ReadOtherwise(raw, parsed, engine, parts);
  return scans;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> messages;
  qvmail::EngineOptions options;
  options.test_signatures = qvmail::DefaultTestSignatures();
  options.database = options.test_signatures;
  for (int arg = 2; arg < argc; ++arg) {
    const std::string word = argv[arg];
    if (word == "--database" && arg + 1 < argc) {
      options.database = argv[++arg];
    } else {
      messages.push_back(word);
    }
  }
  if (argc < 3 || messages.empty()) {
    return Fail("usage: qvmail_dump_parts OUTPUT_DIR [--database PATH] MESSAGE...");
  }
  const std::string out_dir = argv[1];
  if (mkdir(out_dir.c_str(), 0755) != 0) {
    return Fail(out_dir + ": cannot create the folder: " + std::strerror(errno));
  }
  qvmail::MimeLibrary mime;
  std::unique_ptr<qvmail::ScanEngine> engine;
  try {
    engine = qvmail::ScanEngine::Load(options, {});
  } catch (const qvmail::EngineError& error) {
    return Fail(error.what());
  }
  std::ostringstream index;
  std::size_t written = 0;
  for (const std::string& path : messages) {
    std::string raw;
    if (!ReadFile(path, raw)) return Fail(path + ": cannot read the message");
    std::vector<qvmail::RecordedScan> scans;
    try {
      scans = EngineInputs(raw, *engine);
    } catch (const std::exception& error) {
      return Fail(path + ": " + error.what());
    }
    for (const qvmail::RecordedScan& scan : scans) {
      const std::string part_file = "p" + std::to_string(++written) + ".part";
      if (!WriteFile(out_dir + "/" + part_file, scan.content)) {
        return Fail(out_dir + "/" + part_file + ": cannot write the part");
      }
      index << IndexField(path) << '\t' << part_file << '\t' << IndexField(scan.name) << '\t'
            << (scan.whole_message ? "message" : scan.bytes_only ? "bytes" : "scan") << '\n';
    }
  }
  if (!WriteFile(out_dir + "/index.tsv", index.str())) return Fail(out_dir + "/index.tsv: cannot write");
  return 0;
}
