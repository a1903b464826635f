#include <algorithm>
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
// Path texts, measured where they are compiled.
constexpr std::u16string_view kPartPrefix = u"PART_ATTRIBUTE";
constexpr std::u16string_view kCountTail = u"\\AV_FILTER\\ObjectCount";
constexpr std::u16string_view kObjectHeadTail = u"\\AV_FILTER\\OBJECT";
constexpr std::u16string_view kStatusTail = u"\\ObjectStatus";
constexpr std::u16string_view kNumPartsPath = u"\\NumParts";
constexpr std::u16string_view kCurrentPartPath = u"\\CurrentPart";
constexpr std::size_t kNumberRoom = 10;  // the digits of the largest int32_t

// The bound the paths were once cut at (a buffer of 250 characters, terminator included). No
// path of the walk comes near it: the longest, a status path with two ten-digit numbers, has 64
// code units. So nothing is ever cut, and the texts are those of the bounded formats.
constexpr std::size_t kPathCapacity = 250;
constexpr std::size_t kLongestPath = kPartPrefix.size() + kNumberRoom + kObjectHeadTail.size() +
                                     kNumberRoom + kStatusTail.size();
static_assert(kLongestPath < kPathCapacity && kPartPrefix.size() + kNumberRoom +
                                                      kCountTail.size() < kPathCapacity &&
                  kCurrentPartPath.size() < kPathCapacity,
              "every path of the walk fits the bound");

// The paths of one run, composed one after another in one buffer on the stack and always
// null-terminated: the root's counts first; then per part the part name "PART_ATTRIBUTE<p>"
// followed by "\\AV_FILTER\\ObjectCount" (its count path), and then by "\\AV_FILTER\\OBJECT" (the
// head of its status paths); per object, that head with the object's number and
// "\\ObjectStatus". The texts are those of the names and paths composed one by one ("%s%d" with
// "PART_ATTRIBUTE" or "OBJECT" and the number, then "%s\\%s\\%s" or "%s\\%s\\%s\\%s"); no
// format is read, and each fixed piece is copied with the length it was compiled with.
class WalkPath {
 public:
  WalkPath() noexcept { text_[0] = u'\0'; }

  char16_t* text() noexcept { return text_; }
  std::size_t size() const noexcept { return size_; }

  // Cuts the text back to its first `size` code units.
  void Truncate(std::size_t size) noexcept {
    size_ = size;
    text_[size_] = u'\0';
  }
  // Appends `piece`. Inlined, so that a piece whose length is known where it is compiled is
  // copied with that fixed length.
  [[gnu::always_inline]] void Append(std::u16string_view piece) noexcept {
    std::copy_n(piece.data(), piece.size(), text_ + size_);
    Truncate(size_ + piece.size());
  }
  // Appends `number` (at least 1) in decimal, as "%d" gives it, then `after`.
  [[gnu::always_inline]] void AppendNumber(int32_t number, std::u16string_view after = {}) noexcept {
    auto value = static_cast<uint32_t>(number);
    std::size_t length = 1;
    for (uint32_t rest = value / 10; rest != 0; rest /= 10) ++length;
    for (char16_t* end = text_ + size_ + length; value != 0; value /= 10) {
      *--end = static_cast<char16_t>(u'0' + value % 10);
    }
    std::copy_n(after.data(), after.size(), text_ + size_ + length);
    Truncate(size_ + length + after.size());
  }

 private:
  // Only the text up to its null is ever written or read.
  char16_t text_[kLongestPath + 1];
  std::size_t size_ = 0;
};

// Where the part's name ends and where its status head ends, while a part is read.
struct PartMarks {
  std::size_t part_name = 0;
  std::size_t status_head = 0;
};

int32_t ReadInt(ParamHelper& helper, WalkPath& path, int32_t def) {
  return helper.GetIntValueIn(path.text(), path.size(), def);
}

// Gives `path` the text `root_path`.
[[gnu::always_inline]] inline void ComposeRootPath(WalkPath& path,
                                                 std::u16string_view root_path) {
  path.Truncate(0);
  path.Append(root_path);
}

// Composes the count path of part `part`.
void ComposeCountPath(WalkPath& path, PartMarks& marks, int32_t part) {
  path.Truncate(0);
  path.Append(kPartPrefix);
  path.AppendNumber(part);
  marks.part_name = path.size();
  path.Append(kCountTail);
}

// Turns the count path of a part into the head of its status paths.
void ComposeStatusHead(WalkPath& path, PartMarks& marks) {
  path.Truncate(marks.part_name);
  path.Append(kObjectHeadTail);
  marks.status_head = path.size();
}

// Reads and folds the status of object `object` of the part whose status head `path` holds.
void FoldObject(ParamHelper& helper, WalkPath& path, const PartMarks& marks, int32_t object,
                int32_t& verdict) {
  path.Truncate(marks.status_head);
  path.AppendNumber(object, kStatusTail);
  const int32_t status = ReadInt(helper, path, 4);
  qv::TraceLine(qv::kFilterModule, u"ObjectStatus: %d \n", status);
  FoldObjectStatus(status, verdict);
}

// Walks every part and object of the message and gives the folded verdict. Flattened, reads and
// appends included: this loop is the filter's hot path.
[[gnu::flatten]] int32_t FoldMessage(ParamHelper& helper, WalkPath& path, int32_t part_count) {
  int32_t verdict = kVerdictNothing;
  // 64-bit counters: a count of INT32_MAX must end the loop, not overflow it.
  PartMarks marks;
  for (int64_t part = 1; part <= part_count; ++part) {
    ComposeCountPath(path, marks, static_cast<int32_t>(part));
    const int32_t object_count = ReadInt(helper, path, 0);
    ComposeStatusHead(path, marks);
    qv::TraceLine(qv::kFilterModule, u"Total objects %d\n", object_count);
    for (int64_t object = 1; object <= object_count; ++object) {
      qv::StepGuard(kObjectSite, [&] {
        FoldObject(helper, path, marks, static_cast<int32_t>(object), verdict);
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
    ComposeRootPath(path, kNumPartsPath);
    const int32_t part_count = ReadInt(helper, path, 0);
    ComposeRootPath(path, kCurrentPartPath);
    const int32_t current_part = ReadInt(helper, path, 0);
    if (part_count != current_part) return;

    qv::TraceLine(qv::kFilterModule, u"Starting analysis\n");
    qv::TraceLine(qv::kFilterModule, u"Total parts %d\n", part_count);
    const int32_t verdict = FoldMessage(helper, path, part_count);
    if (verdict != kVerdictNothing) RewriteSubject(tree, verdict);
  });
  return qv::EndWithResultCode(kFilterSite, std::move(held), kFilterDone);
}
