#include <string>
#include <string_view>
#include <utility>

#include "capture/failure_capture.h"
#include "capture/trace_gate.h"
#include "filter/filter_module.h"
#include "filter/subject_filter.h"
#include "host/qverr.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"

namespace {

constexpr const char* kFilterFile = "filter/change_subject_filter.cpp";
constexpr qv::CaptureSite kFilterSite{qv::kFilterModule, kFilterFile, 233};
constexpr qv::CaptureSite kObjectSite{qv::kFilterModule, kFilterFile, 225};
constexpr std::size_t kPathCapacity = 250;
// Path texts, measured where they are compiled.
constexpr std::u16string_view kPartPrefix = u"PART_ATTRIBUTE";
constexpr std::u16string_view kCountTail = u"\\AV_FILTER\\ObjectCount";
constexpr std::u16string_view kObjectHeadTail = u"\\AV_FILTER\\OBJECT";
constexpr std::u16string_view kStatusTail = u"\\ObjectStatus";

// The paths of one run, composed one after another in one string whose storage is reserved
// once for the bound: the root's counts first; then per part the part name "PART_ATTRIBUTE<p>"
// followed by "\\AV_FILTER\\ObjectCount" (its count path), and then by "\\AV_FILTER\\OBJECT"
// (the head of its status paths); per object, that head with the object's number and
// "\\ObjectStatus". All are composed by the bounded appends, which read no format; the texts
// are those of the names and paths composed one by one ("%s%d" with "PART_ATTRIBUTE" or
// "OBJECT" and the number, then "%s\\%s\\%s" or "%s\\%s\\%s\\%s"), cut at the same bound.
struct WalkPath {
  WalkPath() { text.reserve(kPathCapacity); }
  std::u16string text;
  std::size_t part_name = 0;    // the length of the part name, while a part is read
  std::size_t status_head = 0;  // the length of the status head, while a part's objects are read
};

// Gives `path` the text `root_path`, cut at the bound.
void ComposeRootPath(WalkPath& path, std::u16string_view root_path) {
  path.text.clear();
  qv::AppendBounded(path.text, kPathCapacity, root_path);
}

// Composes the count path of part `part`.
void ComposeCountPath(WalkPath& path, int32_t part) {
  path.text.clear();
  qv::AppendBounded(path.text, kPathCapacity, kPartPrefix);
  qv::AppendDecimalBounded(path.text, kPathCapacity, part);
  path.part_name = path.text.size();
  qv::AppendBounded(path.text, kPathCapacity, kCountTail);
}

// Turns the count path of a part into the head of its status paths.
void ComposeStatusHead(WalkPath& path) {
  path.text.resize(path.part_name);
  qv::AppendBounded(path.text, kPathCapacity, kObjectHeadTail);
  path.status_head = path.text.size();
}

// Reads and folds the status of object `object` of the part whose status head `path` holds.
void FoldObject(ParamHelper& helper, WalkPath& path, int32_t object, int32_t& verdict) {
  path.text.resize(path.status_head);
  qv::AppendDecimalBounded(path.text, kPathCapacity, object, kStatusTail);
  const int32_t status = helper.GetIntValueIn(path.text, 4);
  qv::TraceLine(qv::kFilterModule, u"ObjectStatus: %d \n", status);
  FoldObjectStatus(status, verdict);
}

// Walks every part and object of the message and gives the folded verdict. Flattened, reads and
// appends included: this loop is the filter's hot path.
[[gnu::flatten]] int32_t FoldMessage(ParamHelper& helper, WalkPath& path, int32_t part_count) {
  int32_t verdict = kVerdictNothing;
  // 64-bit counters: a count of INT32_MAX must end the loop, not overflow it.
  for (int64_t part = 1; part <= part_count; ++part) {
    ComposeCountPath(path, static_cast<int32_t>(part));
    const int32_t object_count = helper.GetIntValueIn(path.text, 0);
    ComposeStatusHead(path);
    qv::TraceLine(qv::kFilterModule, u"Total objects %d\n", object_count);
    for (int64_t object = 1; object <= object_count; ++object) {
      qv::StepGuard(kObjectSite, [&] {
        FoldObject(helper, path, static_cast<int32_t>(object), verdict);
      });
    }
  }
  return verdict;
}

}  // namespace

int32_t ChangeSubjectFilter(QVPAR::ParamNode* tree) {
  qv::TraceLine(qv::kFilterModule, u"This is Subject Plug-in\n");
  qv::HeldError held = qv::FullCapture(kFilterSite, [&] {
    if (tree == nullptr) {
      // No message to work on: the root container is missing.
      QVERR_throwError(u"QVPAR", 1044, kFilterFile, kFilterSite.line, nullptr, u"");
    }
    ParamHelper helper(tree);
    WalkPath path;
    ComposeRootPath(path, u"\\NumParts");
    const int32_t part_count = helper.GetIntValueIn(path.text, 0);
    ComposeRootPath(path, u"\\CurrentPart");
    const int32_t current_part = helper.GetIntValueIn(path.text, 0);
    if (part_count != current_part) return;

    qv::TraceLine(qv::kFilterModule, u"Starting analysis\n");
    qv::TraceLine(qv::kFilterModule, u"Total parts %d\n", part_count);
    const int32_t verdict = FoldMessage(helper, path, part_count);
    if (verdict != kVerdictNothing) RewriteSubject(tree, verdict);
  });
  return qv::EndWithResultCode(kFilterSite, std::move(held), kFilterDone);
}
