// The fixture of the parameter module's tests: a tree on the stand-in host, a recorder of the
// failure reports it receives, and short ways to look at a thrown error and at the reports.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "paramhelper/paramhelper.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/recorder.h"
#include "tests/support/tree_builder.h"

namespace phtest {

// The source file text that every report and error of the module names.
inline constexpr const char* kSourceFile = "paramhelper/paramhelper.cpp";

// "MODULE CODE "arg" @LINE" for a host error, e.g. QVPAR 1044 "T" @448; the argument part only
// when the error carries one.
inline std::string Brief(const standin::ErrorInfo& info) {
  std::string text = qv::ToUtf8(info.module) + " " + std::to_string(info.code);
  if (info.has_arg) text += " \"" + qv::ToUtf8(info.arg) + "\"";
  return text + " @" + std::to_string(info.line);
}

// Runs `action` and gives the Brief of the QVERR::Error* it throws, releasing the error; "none"
// when it returns normally, "null error" for a null pointer.
inline std::string ThrownBy(const std::function<void()>& action) {
  try {
    action();
  } catch (QVERR::Error* error) {
    if (error == nullptr) return "null error";
    qv::Holder<QVERR::Error> held(error);
    return Brief(standin::DescribeError(error));
  }
  return "none";
}

// "LEVEL MODULE LINE ERROR" for one failure report, e.g. 5 QVPAR 88 QVPAR 1042 "\N".
inline std::string Brief(const qvtest::FailureEvent& event) {
  return std::to_string(event.level) + " " + event.module + " " + std::to_string(event.line) +
         " " + event.error_text;
}

// A string value that is no host's: its GetValue gives no text at all, or throws an int (an
// object that is neither a host error nor a standard exception). It deletes itself with its
// last reference; it makes no counted host call and is not in the audit.
class ForeignString final : public QVPAR::ParamValue {
 public:
  enum class Text { kNone, kThrowsInt };
  // Made with one reference, for the caller.
  static ForeignString* Make(Text text) { return new ForeignString(text); }

  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  int32_t GetType() override { return QVPAR::TypeString; }
  void SetValue(const char16_t*) override {}
  void SetValue(int32_t) override {}
  void SetValue(int64_t) override {}
  void SetValue(uint32_t) override {}
  void GetValue(const char16_t** text) override {
    if (text_ == Text::kThrowsInt) throw 42;
    *text = nullptr;
  }
  void GetValue(int32_t* value) override { *value = 0; }
  void GetValue(int64_t* value) override { *value = 0; }
  void GetValue(uint32_t* value) override { *value = 0; }
  void GetValue(QVPAR::ParamNode** node) override { *node = nullptr; }

 private:
  explicit ForeignString(Text text) : text_(text) {}
  ~ForeignString() = default;

  Text text_;
  uint32_t refs_ = 1;
};

// A node that lists one name more than the node it wraps holds: `ghost`, before the wrapped
// node's names from `position` on; LookupValue reports it absent. Everything else is passed on.
class GhostNameNode final : public QVPAR::ParamNode {
 public:
  GhostNameNode(QVPAR::ParamNode* wrapped, std::u16string ghost, std::size_t position)
      : wrapped_(wrapped), ghost_(std::move(ghost)), position_(position) {}

  void AddValue(const char16_t* name, QVPAR::ParamValue* value) override {
    wrapped_->AddValue(name, value);
  }
  void ReplaceValue(const char16_t* name, QVPAR::ParamValue* value) override {
    wrapped_->ReplaceValue(name, value);
  }
  void GetValue(const char16_t* name, QVPAR::ParamValue** out) override {
    wrapped_->GetValue(name, out);
  }
  bool LookupValue(const char16_t* name, QVPAR::ParamValue** out) override {
    if (name == ghost_) {
      *out = nullptr;
      return false;
    }
    return wrapped_->LookupValue(name, out);
  }
  void GetNames(QVPAR::NameList& list) override {
    wrapped_->GetNames(list);
    const std::size_t at = position_ < list.size() ? position_ : list.size();
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), ghost_);
  }

 private:
  QVPAR::ParamNode* wrapped_;
  std::u16string ghost_;
  std::size_t position_;
};

// One run of an action with one host call failing.
struct FailedStep {
  std::string operation;             // the host operation that failed, e.g. "ParamNode::AddValue"
  std::string thrown;                // ThrownBy of the run
  std::vector<std::string> reports;  // the reports of the run, as ParamHelperTest::Reports
  bool leaked = false;               // live host objects differ from before the run
};

class ParamHelperTest : public testing::Test {
 protected:
  // Runs `action` once for each host call it makes, with that call (and only it) failing with
  // `kind`, until a run makes fewer calls than the number armed; that last run has no fault.
  // Build the tree and any helper before: their calls would be counted too.
  std::vector<FailedStep> FailEachCall(const std::function<void()>& action,
                                       standin::FaultKind kind = standin::FaultKind::kHostError) {
    std::vector<FailedStep> steps;
    for (uint64_t call = 1;; ++call) {
      recorder.Clear();
      const standin::LiveCounts before = standin::GetLiveCounts();
      standin::ArmFault(call, standin::FaultMode::kOnce, kind);
      FailedStep step;
      step.thrown = ThrownBy(action);
      const standin::FaultReport report = standin::GetFaultReport();
      standin::DisarmFault();
      if (!report.fired) break;
      step.operation = report.first_operation;
      step.reports = Reports();
      step.leaked = !(standin::GetLiveCounts() == before);
      steps.push_back(std::move(step));
    }
    recorder.Clear();
    return steps;
  }

  // The host operations that `action` calls, in order (found by failing each in turn).
  std::vector<std::string> HostCalls(const std::function<void()>& action) {
    std::vector<std::string> operations;
    for (const FailedStep& step : FailEachCall(action)) operations.push_back(step.operation);
    return operations;
  }

  // Every report received so far, each as Brief gives it; checks that each names the module's
  // source file.
  std::vector<std::string> Reports() const {
    std::vector<std::string> lines;
    for (const qvtest::FailureEvent& event : recorder.failures()) {
      EXPECT_EQ(event.file, kSourceFile);
      lines.push_back(Brief(event));
    }
    return lines;
  }

  qvtest::Tree tree;
  qvtest::Recorder recorder;
};

}  // namespace phtest
