// What the plug-in asks of the host, against a recording kept in the repository: for every
// example and reliability tree, each host call (AddRef and Release, the error and trace services
// included) with its object and arguments, each trace line and each failure report, in order;
// once plainly with tracing on and off, and once for every run of the fault sweeps (every call,
// every fault kind, both modes), these kept as a digest per run. Any change to the calls the
// filter makes, their order or arguments, or to what it traces and reports, fails here.
// QV_UPDATE_EXPECTED=1 writes the recording (tests/reliability/expected) instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostkit/plugin_library.h"
#include "qvhost/tree_file.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/call_log.h"

namespace {

const char* const kTrees[] = {
    "examples/clean.json",
    "examples/disinfected.json",
    "examples/infected.json",
    "examples/no-message-attributes.json",
    "examples/not-last-part.json",
    "examples/several-parts.json",
    "examples/suspicious.json",
    "tests/reliability/trees/missing-subject.json",
    "tests/reliability/trees/suspicious-8.json",
    "tests/reliability/trees/wrong-kinds.json",
};

struct FaultKindName {
  standin::FaultKind kind;
  const char* name;
};
const FaultKindName kKinds[] = {{standin::FaultKind::kHostError, "error"},
                                {standin::FaultKind::kNullError, "null"},
                                {standin::FaultKind::kBadAlloc, "bad_alloc"},
                                {standin::FaultKind::kStdException, "std"}};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Stem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  return name.substr(0, name.rfind('.'));
}

// FNV-1a, 64 bits, over the lines each ended by a line break.
std::string Digest(const std::vector<std::string>& lines) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const std::string& line : lines) {
    for (const char c : line + "\n") {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001B3ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

class HostCalls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = hostkit::LoadPluginLibrary(hostkit::DefaultPluginPath()).release();
    entries_ = hostkit::FindEntries(*library_, hostkit::DefaultPluginPath());
  }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }

  // One run of the three entries on a fresh tree from `text`, with `call` failing as `kind` and
  // `mode` say (0: none); gives its lines and sets `calls` to the counted calls it made.
  std::vector<std::string> Run(const std::string& text, bool tracing, uint64_t call,
                               standin::FaultMode mode, standin::FaultKind kind,
                               uint64_t& calls) {
    qv::Holder<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.Out());
    qvhost::HostTree tree = qvhost::ReadTree("tree", text, factory.Get());
    factory.Reset();

    qvtest::CallLog log;
    standin::SetTraceSink([&](int32_t level, const std::u16string& module,
                              const std::u16string& line) {
      log.Note("trace line " + std::to_string(level) + " " + qv::ToUtf8(module) + ": " +
               qv::ToUtf8(line));
    });
    standin::SetFailureSink([&](int32_t level, QVERR::Error* error, const std::u16string& module,
                                const std::string& file, int32_t line) {
      std::string note = "failure report " + std::to_string(level) + " " + qv::ToUtf8(module) +
                         " " + file + ":" + std::to_string(line) + " ";
      if (error == nullptr) {
        note += "no error";
      } else {
        const standin::ErrorInfo info = standin::DescribeError(error);
        note += info.file + ":" + std::to_string(info.line) + " " + qv::ToUtf8(info.text);
      }
      log.Note(note);
    });
    standin::SetFaultObserver([&](uint64_t number, const char* operation) {
      log.Note("fault at call " + std::to_string(number) + " " + operation);
    });
    standin::SetTraceState(standin::TraceState{tracing, tracing ? 3 : 0, true});
    standin::ArmFault(call, mode, kind);
    try {
      log.Note("result initialise " + std::to_string(entries_.initialise()));
      log.Note("result call " + std::to_string(entries_.call(
                                    nullptr, u"CHANGE_SUBJECT_FILTER", nullptr, tree.root)));
      log.Note("result deinitialise " + std::to_string(entries_.deinitialise()));
    } catch (...) {
      ADD_FAILURE() << "a failure left an entry";
    }
    calls = standin::GetCallCount();
    standin::DisarmFault();
    standin::SetFaultObserver(nullptr);
    standin::SetFailureSink(nullptr);
    standin::SetTraceSink(nullptr);
    standin::SetTraceState(standin::TraceState{});
    return log.lines();
  }

  // The whole recording of one tree file.
  std::string Recording(const std::string& path) {
    const std::string text = ReadWhole(std::string(QV_SOURCE_DIR) + "/" + path);
    std::string out;
    uint64_t calls = 0;
    for (const bool tracing : {false, true}) {
      out += std::string("== plain run, tracing ") + (tracing ? "on" : "off") + "\n";
      for (const std::string& line :
           Run(text, tracing, 0, standin::FaultMode::kOnce, standin::FaultKind::kHostError,
               calls)) {
        out += line + "\n";
      }
    }
    out += "== fault sweeps, tracing on: kind mode call: lines digest\n";
    for (const FaultKindName& kind : kKinds) {
      for (const standin::FaultMode mode : {standin::FaultMode::kOnce, standin::FaultMode::kFrom}) {
        for (uint64_t call = 1; call <= calls; ++call) {
          uint64_t made = 0;
          const std::vector<std::string> lines = Run(text, true, call, mode, kind.kind, made);
          out += std::string(kind.name) + (mode == standin::FaultMode::kOnce ? " once " : " from ") +
                 std::to_string(call) + ": " + std::to_string(lines.size()) + " " +
                 Digest(lines) + "\n";
        }
      }
    }
    return out;
  }

  static hostkit::PluginLibrary* library_;
  static hostkit::PluginEntries entries_;
};

hostkit::PluginLibrary* HostCalls::library_ = nullptr;
hostkit::PluginEntries HostCalls::entries_;

TEST_F(HostCalls, SameAsRecordedForEveryTreeAndFault) {
  const bool update = std::getenv("QV_UPDATE_EXPECTED") != nullptr;
  for (const char* tree : kTrees) {
    SCOPED_TRACE(tree);
    const std::string actual = Recording(tree);
    const std::string expected_path =
        std::string(QV_SOURCE_DIR) + "/tests/reliability/expected/" + Stem(tree) + ".calls.txt";
    if (update) {
      std::ofstream(expected_path, std::ios::binary) << actual;
      continue;
    }
    const std::string expected = ReadWhole(expected_path);
    if (actual == expected) continue;
    // Name the first line that differs; the whole recording goes beside the expected file.
    std::istringstream a(actual), e(expected);
    std::string actual_line, expected_line;
    int number = 0;
    while (true) {
      ++number;
      const bool more_actual = static_cast<bool>(std::getline(a, actual_line));
      const bool more_expected = static_cast<bool>(std::getline(e, expected_line));
      if (!more_actual && !more_expected) break;
      if (!more_actual || !more_expected || actual_line != expected_line) {
        ADD_FAILURE() << expected_path << ":" << number << ": expected \"" << expected_line
                      << "\", got \"" << actual_line << "\"";
        break;
      }
    }
    std::ofstream(expected_path + ".actual", std::ios::binary) << actual;
  }
}

}  // namespace
