// The tables of docs/protocol.md, written from the protocol's description in the code
// (kFrameHeaderFields and kFrameKinds in service/daemon_frame.h; kRequestMembers,
// kAnswerStatuses and kAnswerMembers in service/daemon_messages.h; the defaults from a
// default-constructed ScanSettings as EncodeScanSettings writes it).
//
//   protocol_tables --check FILE   exit 0 when every table in FILE is the code's, else 1 with
//                                  one line per table that differs or is missing
//   protocol_tables --write FILE   rewrite the tables in FILE from the code
//
// A table in FILE is the lines between `<!-- generated table NAME, ... -->` and
// `<!-- end of the generated table -->`.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service/daemon_frame.h"
#include "service/daemon_messages.h"

namespace {

using qvservice::kAnswerMembers;
using qvservice::kAnswerStatuses;
using qvservice::kFrameHeaderFields;
using qvservice::kFrameKinds;
using qvservice::kRequestMembers;

// Compared with the whole line, so an end marker with a trailing space or a carriage return does
// not close its table.
constexpr const char* kEnd = "<!-- end of the generated table -->";

std::string Code(const std::string& text) { return "`" + text + "`"; }

// The keys are the names the document's markers use. main compares the texts byte for byte, so a
// change of spacing here makes every document written before it differ until it is rewritten.
std::map<std::string, std::string> Tables() {
  std::map<std::string, std::string> tables;
  std::ostringstream header;
  header << "| bytes | holds | meaning |\n|---|---|---|\n";
  for (const auto& field : kFrameHeaderFields) {
    // The range is inclusive: offset 8 with size 4 gives 8-11, while offset 4 with size 1 gives
    // last = 4 and prints just 4.
    const int last = field.offset + field.size - 1;
    header << "| " << field.offset;
    if (last != field.offset) header << "-" << last;
    header << " | " << field.value << " | " << field.meaning << " |\n";
  }
  tables["header"] = header.str();

  std::ostringstream kinds;
  kinds << "| kind | sent by | body | meaning |\n|---|---|---|---|\n";
  for (const auto& kind : kFrameKinds) {
    // The enum's value is itself the character that stands for the kind, so it is shown as that
    // character and not as a number.
    kinds << "| " << Code(std::string(1, static_cast<char>(kind.kind))) << " | " << kind.sender
          << " | " << kind.body << " | " << kind.meaning << " |\n";
  }
  tables["kinds"] = kinds.str();

  // Encoding default settings and looking members up in the result keeps the default column tied
  // to the code. A member the encoder leaves out at its default is shown as "none"; the others
  // appear as JSON literals, with strings in quotes.
  const auto defaults = nlohmann::json::parse(qvservice::EncodeScanSettings({}));
  std::ostringstream request;
  request << "| member | type | default | meaning |\n|---|---|---|---|\n";
  for (const auto& member : kRequestMembers) {
    const auto found = defaults.find(member.name);
    request << "| " << Code(std::string("\"") + member.name + "\"") << " | " << member.type
            << " | " << (found == defaults.end() ? "none" : Code(found->dump())) << " | "
            << member.meaning << " |\n";
  }
  tables["request"] = request.str();

  std::ostringstream answer;
  answer << "| member | type | meaning |\n|---|---|---|\n";
  for (const auto& member : kAnswerMembers) {
    answer << "| " << Code(std::string("\"") + member.name + "\"") << " | " << member.type
           << " | " << member.meaning << " |\n";
  }
  tables["answer"] = answer.str();

  std::ostringstream statuses;
  statuses << "| status | meaning |\n|---|---|\n";
  for (const auto& status : kAnswerStatuses) {
    statuses << "| " << Code(std::string("\"") + status.name + "\"") << " | " << status.meaning
             << " |\n";
  }
  tables["statuses"] = statuses.str();
  return tables;
}

// The name of the table a line opens, or "" when it opens none.
std::string Opens(const std::string& line) {
  // The marker must start in the first column, and the name runs up to the first comma: "<!--
  // generated table kinds, ... -->" opens "kinds". Without a comma the line counts as ordinary
  // text.
  const std::string start = "<!-- generated table ";
  if (line.rfind(start, 0) != 0) return "";
  const size_t comma = line.find(',', start.size());
  return comma == std::string::npos ? "" : line.substr(start.size(), comma - start.size());
}

int Usage() {
  std::cerr << "usage: protocol_tables --check FILE | --write FILE\n";
  // Status 2 means the tool could not do its work, such as wrong arguments or a file that cannot
  // be read or written; 1 means the document and the code disagree.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode != "--check" && mode != "--write") return Usage();
  std::ifstream in(path);
  if (!in) {
    std::cerr << "protocol_tables: " << path << ": cannot be read\n";
    return 2;
  }
  const std::map<std::string, std::string> tables = Tables();
  std::map<std::string, bool> seen;
  // The new document is built up in check mode too, but only --write uses it. Each line is put
  // back with a newline, so a last line without one gains it.
  std::string out;
  std::string line;
  std::string inside;  // the table being read
  std::string found;
  int number = 0;
  int problems = 0;
  // `inside` is the loop's state: empty means ordinary text, which is copied; otherwise it names
  // the open table, whose lines are gathered in `found` up to the end marker.
  while (std::getline(in, line)) {
    ++number;
    if (inside.empty()) {
      out += line + "\n";
      inside = Opens(line);
      // Clearing an unknown name makes the lines below it pass through as ordinary text, and it
      // guarantees that the later tables.at(inside) finds its entry and does not throw.
      if (!inside.empty() && tables.count(inside) == 0) {
        std::cerr << path << ":" << number << ": no table of the code is named " << inside << "\n";
        ++problems;
        inside.clear();
      }
      found.clear();
      continue;
    }
    if (line != kEnd) {
      found += line + "\n";
      continue;
    }
    // The printed text and the problem count matter to --check. In write mode a table that differs
    // is the expected case and does not affect the exit status.
    if (found != tables.at(inside)) {
      if (mode == "--check") {
        std::cerr << path << ":" << number << ": the table " << inside
                  << " is not the code's; the code's is:\n"
                  << tables.at(inside);
      }
      ++problems;
    }
    seen[inside] = true;
    // The opening marker was copied when it was read, so the code's table and the end marker
    // complete the block; the old lines in `found` are dropped.
    out += tables.at(inside) + line + "\n";
    inside.clear();
  }
  // The lines after an unclosed marker are only in `found`, not in `out`. Returning here, before
  // the write, keeps them from being lost from the document.
  if (!inside.empty()) {
    std::cerr << path << ": the table " << inside << " has no end line " << kEnd << "\n";
    return 1;
  }
  int missing = 0;
  for (const auto& [name, text] : tables) {
    // Indexing `seen` adds a false entry for a name that was never met, so a table without markers
    // counts as missing.
    if (!seen[name]) {
      std::cerr << path << ": the code's table " << name << " is not in the document\n";
      ++missing;
    }
  }
  if (mode == "--write") {
    // The new text goes to a neighbouring file first, and the rename then puts it in the place of
    // the old one.
    const std::string written = path + ".new";
    if (!(std::ofstream(written) << out) || std::rename(written.c_str(), path.c_str()) != 0) {
      std::cerr << "protocol_tables: " << path << ": cannot be written\n";
      return 2;
    }
    // Writing cannot add a table whose markers are absent, since nothing says where it belongs, so
    // that still ends with status 1.
    return missing == 0 ? 0 : 1;
  }
  problems += missing;
  if (problems != 0) {
    std::cerr << "rewrite " << path
              << " with: cmake --build --preset debug --target documents\n";
  }
  return problems == 0 ? 0 : 1;
}
