// What the benchmarks share: trees built through the stand-in host's interfaces, the plug-in
// loaded as a mail host loads it, the discarding sinks and the direct walk that computes the
// filter's verdict with nothing but node operations.
#pragma once

#include <cstdint>
#include <string>

#include "host/holder.h"
#include "host/qvpar.h"

namespace qvbench {

// Points the host's trace and failure reports at sinks that drop them. Called once, first.
void InstallDiscardingSinks();

// Starts tracing at level 3 (the gate opens) or stops it.
void SetTracing(bool on);

// A tree owned by its own factory and root node value; `root()` is what a host hands the
// plug-in. Host failures while building pass through as thrown QVERR::Error*.
class HostTree final {
 public:
  HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  QVPAR::ParamNode* root() const noexcept { return root_node_; }
  QVPAR::ValuesFactory* factory() const noexcept { return factory_.Get(); }

  // Add a new value under `name` in `node`; AddNode gives the new node.
  void AddInt(QVPAR::ParamNode* node, const std::u16string& name, int32_t value);
  void AddString(QVPAR::ParamNode* node, const std::u16string& name, const std::u16string& text);
  void AddBool(QVPAR::ParamNode* node, const std::u16string& name, bool value);
  QVPAR::ParamNode* AddNode(QVPAR::ParamNode* node, const std::u16string& name);

 private:
  qv::Holder<QVPAR::ValuesFactory> factory_;
  qv::Holder<QVPAR::ParamValue> root_value_;
  QVPAR::ParamNode* root_node_ = nullptr;
};

// `prefix` followed by `number` in decimal, as the filter spells part and object names.
std::u16string Numbered(const char16_t* prefix, int64_t number);

// Fills `tree` with a message at its last part: `parts` parts of `objects` objects each, every
// status one that reports nothing (the statuses cycle through 0, 4, 5, 6, 7), so the verdict
// stays "nothing to report" and the subject "Hello" is left alone by every run.
void BuildCleanMessage(HostTree& tree, int32_t parts, int32_t objects);

// The filter's verdict for the message at `root`, computed straight against the node
// operations: each name looked up once on the way down, no path strings, no helper objects, no
// trace. Missing or mistyped counts and statuses read as the filter's defaults.
int32_t DirectWalkVerdict(QVPAR::ParamNode* root);

using CallEntry = int32_t (*)(void*, const char16_t*, void*, QVPAR::ParamNode*);

// The plug-in library beside this program, opened once and kept for the process.
// Throws std::runtime_error when it cannot be loaded or lacks the call entry.
CallEntry PluginCallEntry();

}  // namespace qvbench
