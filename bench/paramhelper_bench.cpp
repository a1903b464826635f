// The parameter module: getters and setters against Boost.PropertyTree on equivalent trees, the
// failure paths that real messages hit, enumeration and the dump.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <fcntl.h>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/benchmarks.h"
#include "filter/subject_filter.h"
#include "paramhelper/paramhelper.h"

namespace qvbench {
namespace {

using boost::property_tree::ptree;

constexpr int kFillers = 8;
constexpr const char16_t* kSubjectText = u"<Message is infected>:<Hello>";
constexpr const char* kSubjectTextNarrow = "<Message is infected>:<Hello>";
// New names are added in batches into a fresh container, so that the container a batch fills
// stays small; the swap between batches is not timed.
constexpr int kNewNameBatch = 1000;

// The getter and setter trees, one of each kind with the same shape: nodes A, A\B, A\B\C, each
// level (the root included) holding V (its depth) and eight filler integers; S for the new names
// and T holding SUBJECT for the overwrite.
struct PeerTrees {
  HostTree host;
  ptree peer;

  // Fills both trees in step, from the root down. Depth 1 fills the root with an empty prefix and
  // then adds A; depth 2 fills A with the prefix A\, and so on until depth 4 fills A\B\C, whose V
  // is 4.
  PeerTrees() {
    QVPAR::ParamNode* node = host.root();
    std::string narrow_prefix;
    for (int depth = 1; depth <= 4; ++depth) {
      host.AddInt(node, u"V", depth);
      // The separator is given because ptree splits paths at a dot by default. put creates a
      // missing level itself, so the peer needs no step that matches AddNode below.
      peer.put(ptree::path_type(narrow_prefix + "V", '\\'), depth);
      for (int f = 0; f < kFillers; ++f) {
        host.AddInt(node, Numbered(u"F", f), f);
        peer.put(ptree::path_type(narrow_prefix + "F" + std::to_string(f), '\\'), f);
      }
      if (depth < 4) {
        const char child = static_cast<char>('A' + depth - 1);
        node = host.AddNode(node, std::u16string(1, static_cast<char16_t>(child)));
        narrow_prefix += std::string(1, child) + "\\";
      }
    }
    host.AddNode(host.root(), u"S");
    // The empty child has to exist: PeerPutNew fetches it with get_child, which throws when the
    // path is missing.
    peer.put_child("S", ptree());
    host.AddString(host.AddNode(host.root(), u"T"), u"SUBJECT", kSubjectText);
    peer.put(ptree::path_type("T\\SUBJECT", '\\'), std::string(kSubjectTextNarrow));
  }
};

// Built on first use and shared by the getter and setter benchmarks, so the ones that add names
// under S empty it again before they return.
PeerTrees& Peers() {
  static auto* trees = new PeerTrees();
  return *trees;
}

// Indexed by depth minus 1. Depth 3 is not registered and has a null entry; registering it needs a
// path in both tables first, since a string cannot be built from null.
const char16_t* const kGetPaths[] = {u"\\V", u"A\\V", nullptr, u"A\\B\\C\\V"};
const char* const kPeerGetPaths[] = {"V", "A\\V", nullptr, "A\\B\\C\\V"};

void GetInt(benchmark::State& state, int depth) {
  ParamHelper helper(Peers().host.root());
  const std::u16string path = kGetPaths[depth - 1];
  // The fallback 0 equals none of the depths, so a value that cannot be found fails this check
  // instead of being timed as a success.
  if (helper.GetIntValue(path, 0) != depth) {
    state.SkipWithError("wrong value");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(helper.GetIntValue(path, 0));
}

void PeerGet(benchmark::State& state, int depth) {
  const ptree& peer = Peers().peer;
  const std::string path = kPeerGetPaths[depth - 1];
  if (peer.get<int>(ptree::path_type(path, '\\'), 0) != depth) {
    state.SkipWithError("wrong value");
    return;
  }
  for (auto _ : state) {
    // The path object is built inside the timed loop, so its construction counts towards the
    // peer's figure.
    benchmark::DoNotOptimize(peer.get<int>(ptree::path_type(path, '\\'), 0));
  }
}

template <class Text>
std::vector<Text> NewNamePaths() {
  std::vector<Text> paths;
  for (int i = 0; i < kNewNameBatch; ++i) {
    const std::string narrow = "S\\N" + std::to_string(i);
    paths.emplace_back(narrow.begin(), narrow.end());
  }
  return paths;
}

void SetStringNew(benchmark::State& state) {
  HostTree& host = Peers().host;
  ParamHelper helper(host.root());
  const std::vector<std::u16string> paths = NewNamePaths<std::u16string>();
  const std::u16string text = kSubjectText;
  auto fresh_container = [&] {
    qv::Holder<QVPAR::ParamValue> node;
    host.factory()->CreateNodeValue(node.Out());
    host.root()->ReplaceValue(u"S", node.Get());
  };
  fresh_container();
  std::size_t next = 0;
  for (auto _ : state) {
    // When next reaches 1000 the batch is used up: S is emptied outside the timing and the names
    // start again at S\N0. Without this the next add would meet a name already there.
    if (next == paths.size()) {
      state.PauseTiming();
      fresh_container();
      next = 0;
      state.ResumeTiming();
    }
    helper.SetStringValue(paths[next++], text, false);
  }
  fresh_container();
}

void PeerPutNew(benchmark::State& state) {
  ptree& peer = Peers().peer;
  const std::vector<std::string> paths = NewNamePaths<std::string>();
  const std::string text = kSubjectTextNarrow;
  // Names left under S would turn the puts below into overwrites; clear leaves S itself in place.
  peer.get_child("S").clear();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == paths.size()) {
      state.PauseTiming();
      peer.get_child("S").clear();
      next = 0;
      state.ResumeTiming();
    }
    peer.put(ptree::path_type(paths[next++], '\\'), text);
  }
  peer.get_child("S").clear();
}

void SetStringExisting(benchmark::State& state) {
  ParamHelper helper(Peers().host.root());
  const std::u16string path = u"T\\SUBJECT";
  const std::u16string text = kSubjectText;
  for (auto _ : state) helper.SetStringValue(path, text, true);
}

void PeerPutExisting(benchmark::State& state) {
  ptree& peer = Peers().peer;
  const std::string path = "T\\SUBJECT";
  const std::string text = kSubjectTextNarrow;
  // put overwrites the value at an existing path, where add would append a second SUBJECT.
  for (auto _ : state) peer.put(ptree::path_type(path, '\\'), text);
}

// ---- Failure paths ----

void MissingStatus(benchmark::State& state) {
  // The path resolves as far as OBJECT1 and fails on its last name, so each run pays for the
  // descent before the miss. DirectWalkVerdict also takes 4 for a missing status.
  static auto* tree = [] {
    auto* made = new HostTree();
    QVPAR::ParamNode* av = made->AddNode(made->AddNode(made->root(), u"PART_ATTRIBUTE1"),
                                         u"AV_FILTER");
    made->AddNode(av, u"OBJECT1");  // no ObjectStatus
    return made;
  }();
  ParamHelper helper(tree->root());
  const std::u16string path = u"PART_ATTRIBUTE1\\AV_FILTER\\OBJECT1\\ObjectStatus";
  for (auto _ : state) benchmark::DoNotOptimize(helper.GetIntValue(path, 4));
}

// RewriteSubject with verdict 1 over an existing subject of `length` characters and an existing
// flag: both stores are refused adds, reported, then replaced. The old subject is put back after
// each run by one ReplaceValue, which is timed with it.
void RewriteExisting(benchmark::State& state, std::size_t length) {
  HostTree tree;
  QVPAR::ParamNode* attributes = tree.AddNode(tree.root(), u"MESSAGE_ATTRIBUTES");
  tree.AddString(attributes, u"SUBJECT", std::u16string(length, u's'));
  tree.AddBool(attributes, u"ParametersChanged", false);
  qv::Holder<QVPAR::ParamValue> original;
  attributes->GetValue(u"SUBJECT", original.Out());
  for (auto _ : state) {
    RewriteSubject(tree.root(), kVerdictInfected);
    // Without this the second iteration would start from the subject the first one wrote, not from
    // one of the given length. The flag needs no such step, since it only has to be present.
    attributes->ReplaceValue(u"SUBJECT", original.Get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

// ---- Enumeration and dump ----

void EnumCount(intptr_t context, const std::u16string&, QVPAR::ParamValue*) {
  // The context is the address of EnumThousand's counter passed as an integer, so it must point to
  // a live int64_t.
  ++*reinterpret_cast<int64_t*>(context);
}

void EnumThousand(benchmark::State& state) {
  static auto* tree = [] {
    auto* made = new HostTree();
    QVPAR::ParamNode* node = made->AddNode(made->root(), u"E");
    for (int i = 0; i < 1000; ++i) {
      const std::u16string name = Numbered(u"E", i);
      // Gives 250 values of each kind. The flags alternate: 2 gives true, 6 gives false, 10 gives
      // true.
      switch (i % 4) {
        case 0: made->AddInt(node, name, i); break;
        case 1: made->AddString(node, name, u"text"); break;
        case 2: made->AddBool(node, name, i % 8 == 2); break;
        default: made->AddNode(node, name); break;
      }
    }
    return made;
  }();
  ParamHelper helper(tree->root());
  int64_t visited = 0;
  for (auto _ : state) {
    helper.EnumValues(u"E", MaskNode | MaskInt | MaskString | MaskBool,
                      reinterpret_cast<intptr_t>(&visited), EnumCount);
  }
  benchmark::DoNotOptimize(visited);
  state.SetItemsProcessed(state.iterations() * 1000);
}

class DiscardingBuffer final : public std::wstreambuf {
 protected:
  // No buffer area is set, so characters arrive here one at a time and are dropped. not_eof
  // reports success; a failure would put the stream in a bad state, and later output would skip
  // the formatting that is to be timed.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Points standard output at /dev/null for its lifetime; the dump prints there.
class DiscardStdout final {
 public:
  DiscardStdout() {
    // Text still buffered belongs to the real output and must leave before the descriptor is
    // switched.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~DiscardStdout() {
    // The dump's last buffered text has to go to /dev/null; if the descriptor were restored first,
    // it would reach the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  int saved_ = -1;
};

void DumpTenThousand(benchmark::State& state) {
  // 100 nodes of 99 values each: 10,000 values.
  static auto* tree = [] {
    auto* made = new HostTree();
    for (int n = 0; n < 100; ++n) {
      QVPAR::ParamNode* node = made->AddNode(made->root(), Numbered(u"NODE", n));
      for (int i = 0; i < 99; ++i) {
        const std::u16string name = Numbered(u"V", i);
        // Each node gets 33 integers, 33 strings and 33 flags. The nodes count too: 9,900 values
        // and 100 nodes make the 10,000 items reported below.
        switch (i % 3) {
          case 0: made->AddInt(node, name, i); break;
          case 1: made->AddString(node, name, u"some text"); break;
          default: made->AddBool(node, name, i % 2 == 0); break;
        }
      }
    }
    return made;
  }();
  ParamHelper helper(tree->root());
  DiscardingBuffer buffer;
  std::wostream stream(&buffer);
  // Lives until the function returns, so standard output is back before this benchmark's results
  // are printed.
  DiscardStdout discard;
  for (auto _ : state) DumpTree(stream, helper);
  state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

void RegisterParamHelperBenchmarks() {
  for (const int depth : {1, 2, 4}) {
    const std::string suffix = "/depth" + std::to_string(depth);
    benchmark::RegisterBenchmark(("get/paramhelper" + suffix).c_str(), GetInt, depth);
    benchmark::RegisterBenchmark(("get/ptree" + suffix).c_str(), PeerGet, depth);
  }
  benchmark::RegisterBenchmark("set/paramhelper/new", SetStringNew);
  benchmark::RegisterBenchmark("set/ptree/new", PeerPutNew);
  benchmark::RegisterBenchmark("set/paramhelper/existing", SetStringExisting);
  benchmark::RegisterBenchmark("set/ptree/existing", PeerPutExisting);
  benchmark::RegisterBenchmark("failure/missing_status", MissingStatus);
  benchmark::RegisterBenchmark("failure/rewrite_existing/20", RewriteExisting, std::size_t{20});
  benchmark::RegisterBenchmark("failure/rewrite_existing/1K", RewriteExisting, std::size_t{1024});
  benchmark::RegisterBenchmark("failure/rewrite_existing/1M", RewriteExisting,
                               std::size_t{1024 * 1024});
  benchmark::RegisterBenchmark("enum/1000", EnumThousand);
  benchmark::RegisterBenchmark("dump/10000", DumpTenThousand);
}

}  // namespace qvbench
