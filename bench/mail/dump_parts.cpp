// qvmail_dump_parts: writes every piece of content qvmail's pipeline hands the scan engine for
// each message, so that the engine-only benchmark scans exactly those bytes and nothing else:
// the decoded content of every part as qvmail's MIME analysis finds it, each uuencoded or yEnc
// file in a text, and the other readings (mail/second_reading.h): each preamble and epilogue
// with text, the parts of the message read by the first of its duplicate fields, and the whole
// message, read by the engine's mail reader, when the reading is in doubt.
//
//   qvmail_dump_parts OUTPUT_DIR MESSAGE...
//
// OUTPUT_DIR (created; must not exist yet) receives one file per piece, `p<n>.part`, and
// `index.tsv`: one line per piece, "<message file>\t<part file>\t<name given to the
// engine>\t<how>", in the pipeline's order; <how> is "scan" (ScanEngine::Scan) or "message"
// (ScanEngine::ScanMessage). Exit 0, or 2 with one line on standard error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "mail/embedded_files.h"
#include "mail/mail_message.h"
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

// The pieces of one message, in the order the pipeline scans them.
class Pieces final {
 public:
  Pieces(std::string out_dir, std::ostringstream& index, std::size_t& written)
      : out_dir_(std::move(out_dir)), index_(index), written_(written) {}

  // One piece; false when it cannot be written.
  bool Put(const std::string& message, std::string_view content, const std::string& name,
           const char* how) {
    const std::string part_file = "p" + std::to_string(++written_) + ".part";
    if (!WriteFile(out_dir_ + "/" + part_file, std::string(content))) return false;
    index_ << IndexField(message) << '\t' << part_file << '\t' << IndexField(name) << '\t' << how
           << '\n';
    return true;
  }

  // As ScanContent hands content to the engine: the content, then each file embedded in a text.
  bool PutContent(const std::string& message, std::string_view content, const std::string& name,
                  bool text) {
    if (!Put(message, content, name, "scan")) return false;
    if (!text || !qvmail::HoldsEncodedFile(content)) return true;
    std::size_t ordinal = 0;
    for (const qvmail::EmbeddedFile& file : qvmail::EmbeddedFiles(content)) {
      ++ordinal;
      const std::string own =
          file.name.empty() ? "[encoded file " + std::to_string(ordinal) + "]" : file.name;
      if (!Put(message, file.content, name + "/" + own, "scan")) return false;
    }
    return true;
  }

  bool PutParts(const std::string& message, const qvmail::ParsedMessage& parsed) {
    for (const qvmail::MailPart& part : parsed.parts) {
      if (!PutContent(message, part.content,
                      part.file_name.empty() ? part.content_type : part.file_name,
                      part.content_type.rfind("text/", 0) == 0)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string out_dir_;
  std::ostringstream& index_;
  std::size_t& written_;
};

// The readings ReadOtherwise makes (mail/second_reading.cpp), whatever they find: a benchmark
// scans each as the pipeline does whenever it is made.
bool PutOtherReadings(Pieces& pieces, const std::string& path, const std::string& raw,
                      const qvmail::ParsedMessage& parsed) {
  if (!parsed.structured) {
    if (parsed.doubts.empty() || raw.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    return pieces.Put(path, raw, "message", "message");
  }
  for (const qvmail::OutsideText& outside : parsed.outside) {
    if (!pieces.PutContent(path, outside.text, outside.where, true)) return false;
  }
  if (!parsed.later_fields.empty()) {
    std::string variant(raw);
    for (const std::size_t field : parsed.later_fields) {
      if (field < variant.size()) variant[field] = 'X';
    }
    if (!pieces.PutParts(path, qvmail::AnalyseMessage(variant))) return false;
  }
  if (parsed.doubts.empty()) return true;
  return pieces.Put(path, raw, qvmail::kWholeMessageReading, "message");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: qvmail_dump_parts OUTPUT_DIR MESSAGE...");
  const std::string out_dir = argv[1];
  if (mkdir(out_dir.c_str(), 0755) != 0) {
    return Fail(out_dir + ": cannot create the folder: " + std::strerror(errno));
  }
  qvmail::MimeLibrary mime;
  std::ostringstream index;
  std::size_t written = 0;
  Pieces pieces(out_dir, index, written);
  for (int arg = 2; arg < argc; ++arg) {
    const std::string path = argv[arg];
    std::string raw;
    if (!ReadFile(path, raw)) return Fail(path + ": cannot read the message");
    const qvmail::ParsedMessage message = qvmail::AnalyseMessage(raw);
    if (!pieces.PutParts(path, message) || !PutOtherReadings(pieces, path, raw, message)) {
      return Fail(out_dir + ": cannot write a part");
    }
  }
  if (!WriteFile(out_dir + "/index.tsv", index.str())) return Fail(out_dir + "/index.tsv: cannot write");
  return 0;
}
