// Recording of every call into the stand-in host (qvcp and qvtrace), for tests that compare the
// calls two pieces of code make.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin_control.h"

namespace qvtest {

// Installs call recorders on both host modules for its lifetime (recording stops when it is
// destroyed). Each call becomes one line, "<operation> [#N] [<arguments>] [#M]": #N is the
// object called and #M an object passed, numbered from 1 in the order this log first meets them,
// so that two runs over the same tree give equal lines for equal calls. One at a time.
class CallLog final {
 public:
  CallLog();
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Adds a line of the test's own (an event seen by a sink, a result) between the calls.
  void Note(std::string line) { lines_.push_back(std::move(line)); }
  // Forgets the lines and the numbering of objects.
  void Clear();

 private:
  void Add(const standin::RecordedCall& call);
  std::string Number(uint64_t object);

  std::vector<std::string> lines_;
  std::map<uint64_t, uint64_t> numbers_;
};

}  // namespace qvtest
