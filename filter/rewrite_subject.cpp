/*
 * Wraps the old subject in the verdict's text and then marks the message as changed. Both writes
 * run under one full capture, whose ending traces a failure and drops it, so the caller goes on
 * either way.
 */
#include "capture/failure_capture.h"
#include "capture/trace_gate.h"
#include "filter/filter_module.h"
#include "filter/subject_filter.h"
#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"

namespace {

constexpr qv::CaptureSite kRewriteSite{qv::kFilterModule, "filter/rewrite_subject.cpp", 110};
constexpr std::size_t kPathCapacity = 250;

}  // namespace

void RewriteSubject(QVPAR::ParamNode* tree, int32_t verdict) {
  qv::HeldError held = qv::FullCapture(kRewriteSite, [&] {
    ParamHelper helper(tree);
    const std::u16string subject_path =
        qv::FormatBounded(kPathCapacity, u"%s\\%s", u"MESSAGE_ATTRIBUTES", u"SUBJECT");
    const std::u16string changed_path =
        qv::FormatBounded(kPathCapacity, u"%s\\%s", u"MESSAGE_ATTRIBUTES", u"ParametersChanged");

    const std::u16string old_subject = helper.GetStringValue(subject_path, std::u16string());
    std::u16string new_subject = u"<";
    const char16_t* text = VerdictText(verdict);
    // Leaves before either write, so a verdict without a text changes nothing in the tree.
    if (text == nullptr) return;
    // Verdict 1 with "Hello" gives "<Message is infected>:<Hello>"; a second run would wrap that
    // whole text again.
    new_subject.append(text).append(u">:<").append(old_subject).append(u">");

    qv::TraceLine(qv::kFilterModule, u"New subject is \"%s\"\n", new_subject.c_str());
    helper.SetStringValue(subject_path, std::move(new_subject), true);
    // Comes after the subject, so a failed subject write leaves the flag as it was.
    helper.SetBoolValue(changed_path, true, true);
  });
  qv::EndWithTrace(kRewriteSite, std::move(held));
}
