// Host errors and failure reports.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/holder.h"
#include "host/qverr.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/recorder.h"

namespace {

using HeldError = qv::Holder<QVERR::Error>;

// The host throws errors by pointer, and the catcher owns the reference that comes with them; the
// Holder takes it over and releases it. An exception of another type passes through to the test
// framework. If nothing is thrown, the failure is recorded and an empty Holder returned, so
// callers assert on it before they dereference.
template <class Call>
HeldError Catch(Call&& call) {
  try {
    call();
  } catch (QVERR::Error* error) {
    return HeldError(error);
  }
  ADD_FAILURE() << "nothing thrown";
  return HeldError();
}

// With a null format, the argument after it is used as the text itself. It appears twice: raw in
// the info's arg, and in quotes at the end of the message, behind module, code and description.
TEST(ErrorService, ThrowWithNullFormatCarriesTheArgumentText) {
  HeldError error = Catch([] {
    QVERR_throwError(u"QVPAR", 1044, "lookup.cpp", 77, nullptr, u"Missing");
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 1044);
  EXPECT_EQ(std::u16string(error->GetMsg()), u"QVPAR 1044: path segment not found: \"Missing\"");
  const standin::ErrorInfo info = standin::DescribeError(error.Get());
  EXPECT_EQ(info.module, u"QVPAR");
  EXPECT_EQ(info.code, 1044);
  EXPECT_EQ(info.file, "lookup.cpp");
  EXPECT_EQ(info.line, 77);
  EXPECT_TRUE(info.has_arg);
  EXPECT_EQ(info.arg, u"Missing");
  EXPECT_EQ(info.text, error->GetMsg());
}

// With a format, the argument text is the formatted result: %s takes a UTF-16 string, %d a 32-bit
// number, and the backslash comes through unchanged.
TEST(ErrorService, ThrowWithFormatFormatsTheArgument) {
  HeldError error = Catch([] {
    QVERR_throwError(u"QVPAR", 1041, "f.cpp", 1, u"%s at %d", u"A\\B", int32_t{-3});
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(standin::DescribeError(error.Get()).arg, u"A\\B at -3");
}

// AddRef and Release return the new count, so 2 and then 1 prove that the throw handed over a
// single reference. Resetting the Holder drops it, and the live count falls to 0. The counts are
// absolute, so no other error may be alive when this test starts.
TEST(ErrorService, ThrownErrorCarriesExactlyOneReference) {
  HeldError error = Catch([] { QVERR_throwError(u"QVPAR", 1042, "f.cpp", 1, nullptr, u"p"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(standin::GetLiveCounts().errors, 1);
  EXPECT_EQ(error->AddRef(), 2u);
  EXPECT_EQ(error->Release(), 1u);
  error.Reset();
  EXPECT_EQ(standin::GetLiveCounts().errors, 0);
}

// A null text means no argument at all, so the message stops after the description, without a pair
// of empty quotes.
TEST(ErrorService, CreatedErrorWithoutTextHasNoArgument) {
  HeldError error;
  QVERR_CreateError(error.Out(), u"QVSTD", 1183, "capture.cpp", 12, nullptr);
  const standin::ErrorInfo info = standin::DescribeError(error.Get());
  EXPECT_FALSE(info.has_arg);
  EXPECT_EQ(info.text, u"QVSTD 1183: null error caught");
}

TEST(ErrorService, EveryKnownCodeHasItsOwnDescription) {
  const int32_t codes[] = {1041, 1042, 1043, 1044, 1045, 1046, 1047, 1048, 1049, 1050, 1182, 1183};
  std::vector<std::u16string> texts;
  for (int32_t code : codes) {
    HeldError error;
    QVERR_CreateError(error.Out(), u"QVPAR", code, "f.cpp", 1, nullptr);
    std::u16string text = error->GetMsg();
    EXPECT_EQ(text.find(u"QVPAR " + qv::FromUtf8(std::to_string(code)) + u": "), 0u);
    // ": error" is the description given to a code the host does not know, as the check on code 7
    // below shows; a listed code must not fall back to it.
    EXPECT_EQ(text.find(u": error"), std::u16string::npos) << qv::ToUtf8(text);
    // "QVPAR 1041:" is 11 characters long, so substr(11) leaves just the description. Comparing
    // whole messages would prove nothing, since the codes already differ.
    for (const std::u16string& earlier : texts) EXPECT_NE(text.substr(11), earlier.substr(11));
    texts.push_back(text);
  }
  HeldError unknown;
  QVERR_CreateError(unknown.Out(), u"QVSTD", 7, "f.cpp", 1, u"x");
  EXPECT_EQ(std::u16string(unknown->GetMsg()), u"QVSTD 7: error: \"x\"");
}

// Two places are reported: filter.cpp is where the failure was noticed, store.cpp where the error
// was created. The error text is the short form, without the description. The second call shows
// that a null error is accepted and reads "no error".
TEST(ErrorService, SayFailureHandsEveryFieldToTheSink) {
  qvtest::Recorder recorder;
  HeldError error;
  QVERR_CreateError(error.Out(), u"QVPAR", 1043, "store.cpp", 5, u"Name");
  QVERR::SayFailure(5, error.Get(), u"ZN_Change_Subject_Plugin", "filter.cpp", 225);
  QVERR::SayFailure(1, nullptr, u"QVPAR", "getters.cpp", 9);
  ASSERT_EQ(recorder.failures().size(), 2u);
  const qvtest::FailureEvent& first = recorder.failures()[0];
  EXPECT_EQ(first.level, 5);
  EXPECT_EQ(first.module, "ZN_Change_Subject_Plugin");
  EXPECT_EQ(first.file, "filter.cpp");
  EXPECT_EQ(first.line, 225);
  EXPECT_EQ(first.error_text, "QVPAR 1043 \"Name\"");
  EXPECT_EQ(first.error.file, "store.cpp");
  EXPECT_EQ(recorder.failures()[1].error_text, "no error");
  EXPECT_EQ(recorder.failures()[1].level, 1);
}

TEST(ErrorService, SayFailureLetsNothingOut) {
  // The sink's exception has to end inside SayFailure, so that reporting a failure cannot raise a
  // new one in the caller.
  standin::SetFailureSink([](int32_t, QVERR::Error*, const std::u16string&, const std::string&,
                             int32_t) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(QVERR::SayFailure(5, nullptr, u"M", "f.cpp", 1));
  // A null sink brings the default one back; without this the throwing sink would stay installed
  // for the next call.
  standin::SetFailureSink(nullptr);
  // The default sink takes null module and file.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(QVERR::SayFailure(3, nullptr, nullptr, nullptr, 2));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failure level 3"), std::string::npos);
}

// The default sink writes UTF-8: U+00C4 in the argument comes out as the two bytes C3 84. Place,
// level and error text share one line that ends in a single newline.
TEST(ErrorService, DefaultSinkWritesOneReadableLine) {
  HeldError error;
  QVERR_CreateError(error.Out(), u"QVPAR", 1044, "lookup.cpp", 3, u"\u00c4rger");
  testing::internal::CaptureStderr();
  QVERR::SayFailure(5, error.Get(), u"QVPAR", "getters.cpp", 40);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failure level 5 [QVPAR] getters.cpp:40: QVPAR 1044: path segment not found: "
            "\"\xc3\x84rger\"\n");
}

}  // namespace
