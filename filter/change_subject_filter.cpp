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

// The paths of one run, each composed in place into storage reserved once for the bound. The
// root's counts first; then per part its count path and the head of its status paths (the part
// name "PART_ATTRIBUTE<p>" followed by "\\AV_FILTER\\ObjectCount", or by "\\AV_FILTER\\OBJECT");
// per object, the status path is that head with the object's number and "\\ObjectStatus"
// appended. All are composed by the bounded appends, which read no format; the texts are those
// of the names and paths composed one by one ("%s%d" with "PART_ATTRIBUTE" or "OBJECT" and the
// number, then "%s\\%s\\%s" or "%s\\%s\\%s\\%s"), cut at the same bound.
struct WalkPaths {
  WalkPaths() {
    count_path.reserve(kPathCapacity);
    status_path.reserve(kPathCapacity);
  }
  std::u16string count_path;
  std::u16string status_path;
  std::size_t status_head = 0;  // the length of the head in status_path
};

// Gives `path` the text `text`, cut at the bound.
void ComposeRootPath(std::u16string& path, std::u16string_view text) {
  path.clear();
  qv::AppendBounded(path, kPathCapacity, text);
}

// Composes the count path and the status head of part `part`.
void ComposePartPaths(WalkPaths& paths, int32_t part) {
  std::u16string& head = paths.status_path;
  head.clear();
  qv::AppendBounded(head, kPathCapacity, kPartPrefix);
  qv::AppendDecimalBounded(head, kPathCapacity, part);
  paths.count_path.assign(head);
  qv::AppendBounded(paths.count_path, kPathCapacity, kCountTail);
  qv::AppendBounded(head, kPathCapacity, kObjectHeadTail);
  paths.status_head = head.size();
}

// Reads and folds the status of object `object` of the part named in `paths`. Flattened: this is
// the step run once per object.
[[gnu::flatten]] void FoldObject(ParamHelper& helper, WalkPaths& paths, int32_t object, int32_t& verdict) {
  paths.status_path.resize(paths.status_head);
  qv::AppendDecimalBounded(paths.status_path, kPathCapacity, object, kStatusTail);
  const int32_t status = helper.GetIntValueAt(paths.status_path, 4);
  qv::TraceLine(qv::kFilterModule, u"ObjectStatus: %d \n", status);
  FoldObjectStatus(status, verdict);
}

// Walks every part and object of the message and gives the folded verdict.
int32_t FoldMessage(ParamHelper& helper, WalkPaths& paths, int32_t part_count) {
  int32_t verdict = kVerdictNothing;
  // 64-bit counters: a count of INT32_MAX must end the loop, not overflow it.
  for (int64_t part = 1; part <= part_count; ++part) {
    ComposePartPaths(paths, static_cast<int32_t>(part));
    const int32_t object_count = helper.GetIntValueAt(paths.count_path, 0);
    qv::TraceLine(qv::kFilterModule, u"Total objects %d\n", object_count);
    for (int64_t object = 1; object <= object_count; ++object) {
      qv::StepGuard(kObjectSite, [&] {
        FoldObject(helper, paths, static_cast<int32_t>(object), verdict);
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
    WalkPaths paths;
    ComposeRootPath(paths.count_path, u"\\NumParts");
    const int32_t part_count = helper.GetIntValueAt(paths.count_path, 0);
    ComposeRootPath(paths.count_path, u"\\CurrentPart");
    const int32_t current_part = helper.GetIntValueAt(paths.count_path, 0);
    if (part_count != current_part) return;

    qv::TraceLine(qv::kFilterModule, u"Starting analysis\n");
    qv::TraceLine(qv::kFilterModule, u"Total parts %d\n", part_count);
    const int32_t verdict = FoldMessage(helper, paths, part_count);
    if (verdict != kVerdictNothing) RewriteSubject(tree, verdict);
  });
  return qv::EndWithResultCode(kFilterSite, std::move(held), kFilterDone);
}
