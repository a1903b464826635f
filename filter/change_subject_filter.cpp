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
// Measured where it is compiled.
constexpr std::u16string_view kStatusTail = u"\\ObjectStatus";

// The names and paths of one walk, each composed in place so that their storage is reused. Per
// part: the part's name, its count path, and the head of its status paths ("%s\\%s\\%s" with
// the part name, "AV_FILTER" and "OBJECT"); per object, the status path is that head with the
// object's number and "\\ObjectStatus" appended by the bounded appends that read no format.
// The texts are those of the names and paths composed one by one ("%s%d" with "OBJECT" and the
// number, then "%s\\%s\\%s\\%s"), since no path reaches the bound.
struct WalkPaths {
  std::u16string part_name;
  std::u16string count_path;
  std::u16string status_path;
  std::size_t status_head = 0;  // the length of the head in status_path
};

// Reads and folds the status of object `object` of the part named in `paths`.
void FoldObject(ParamHelper& helper, WalkPaths& paths, int32_t object, int32_t& verdict) {
  paths.status_path.resize(paths.status_head);
  qv::AppendDecimalBounded(paths.status_path, kPathCapacity, object, kStatusTail);
  const int32_t status = helper.GetIntValueAt(paths.status_path, 4);
  qv::TraceLine(qv::kFilterModule, u"ObjectStatus: %d \n", status);
  FoldObjectStatus(status, verdict);
}

// Walks every part and object of the message and gives the folded verdict.
int32_t FoldMessage(ParamHelper& helper, int32_t part_count) {
  int32_t verdict = kVerdictNothing;
  WalkPaths paths;
  // 64-bit counters: a count of INT32_MAX must end the loop, not overflow it.
  for (int64_t part = 1; part <= part_count; ++part) {
    qv::FormatBoundedTo(paths.part_name, kPathCapacity, u"%s%d", u"PART_ATTRIBUTE",
                        static_cast<int32_t>(part));
    qv::FormatBoundedTo(paths.count_path, kPathCapacity, u"%s\\%s\\%s",
                        paths.part_name.c_str(), u"AV_FILTER", u"ObjectCount");
    qv::FormatBoundedTo(paths.status_path, kPathCapacity, u"%s\\%s\\%s",
                        paths.part_name.c_str(), u"AV_FILTER", u"OBJECT");
    paths.status_head = paths.status_path.size();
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
    const int32_t part_count = helper.GetIntValue(u"\\NumParts", 0);
    const int32_t current_part = helper.GetIntValue(u"\\CurrentPart", 0);
    if (part_count != current_part) return;

    qv::TraceLine(qv::kFilterModule, u"Starting analysis\n");
    qv::TraceLine(qv::kFilterModule, u"Total parts %d\n", part_count);
    const int32_t verdict = FoldMessage(helper, part_count);
    if (verdict != kVerdictNothing) RewriteSubject(tree, verdict);
  });
  return qv::EndWithResultCode(kFilterSite, std::move(held), kFilterDone);
}
