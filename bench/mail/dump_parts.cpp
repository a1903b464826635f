// qvmail_dump_parts: writes the decoded content of every part of each message, as qvmail's
// MIME analysis finds it, so that the engine-only benchmark scans exactly the bytes qvmail
// scans and nothing else.
//
//   qvmail_dump_parts OUTPUT_DIR MESSAGE...
//
// OUTPUT_DIR (created; must not exist yet) receives one file per part, `p<n>.part`, and
// `index.tsv`: one line per part, "<message file>\t<part file>\t<name given to the engine>",
// in message order, then part order. The name is the part's file name, else its content type,
// as the pipeline names object 1. Exit 0, or 2 with one line on standard error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "mail/mail_message.h"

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
  for (int arg = 2; arg < argc; ++arg) {
    const std::string path = argv[arg];
    std::string raw;
    if (!ReadFile(path, raw)) return Fail(path + ": cannot read the message");
    const qvmail::ParsedMessage message = qvmail::AnalyseMessage(raw);
    for (const qvmail::MailPart& part : message.parts) {
      const std::string part_file = "p" + std::to_string(++written) + ".part";
      if (!WriteFile(out_dir + "/" + part_file, part.content)) {
        return Fail(out_dir + "/" + part_file + ": cannot write the part");
      }
      index << IndexField(path) << '\t' << part_file << '\t'
            << IndexField(part.file_name.empty() ? part.content_type : part.file_name) << '\n';
    }
  }
  if (!WriteFile(out_dir + "/index.tsv", index.str())) return Fail(out_dir + "/index.tsv: cannot write");
  return 0;
}
