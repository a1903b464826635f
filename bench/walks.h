// What the benchmarks and the replay test share: trees built through the stand-in host's
// interfaces, and the two walks that the filter is measured against, both written straight
// against the host interfaces.
#pragma once

#include <cstdint>
#include <string>

#include "host/holder.h"
#include "host/qvpar.h"

namespace qvbench {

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

// The filter's verdict for a message built by BuildCleanMessage, made with exactly the host
// calls that the filter makes on it, in its order and with its names, AddRef and Release and the
// trace gate's IsTraceStarted included (tracing must be off: no line is written), but straight
// through the host interfaces: no paths, no helper objects, no failure capture. Only for such a
// message: every name present, every count and status an integer; anything else is not
// replayed faithfully. Host failures pass through.
int32_t ReplayVerdict(QVPAR::ParamNode* root);

}  // namespace qvbench
