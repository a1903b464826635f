// subject_plugin.dll loaded with LoadLibrary as the mail host loads it: each entry is reachable
// by ordinal as well as by name, and the library loads, serves threads and unloads cleanly.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_loader.h"

namespace {

using Entry = int32_t (*)();
using CallEntry = int32_t (*)(void*, const char16_t*, void*, QVPAR::ParamNode*);

struct Export {
  WORD ordinal;
  const char* name;
};
// Pairs each exported name with the ordinal it must keep; a caller that binds by number would
// reach the wrong entry if two were swapped.
constexpr Export kExports[] = {
    {1, "MF_484924C6_2C5D_486a_8B89_4C98D6B53511"},
    {2, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45"},
    {3, "MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC"},
};

// MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose upper bits are zero, which
// is how GetProcAddress tells it from a name. An ordinal that is not exported gives null.
FARPROC ByOrdinal(HMODULE module, WORD ordinal) {
  return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

template <class Function>
Function As(FARPROC address) {
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // types. Function must match the entry's real signature, as nothing checks it.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

class DllLoadingTest : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(qvtest::LoadedPlugin::DefaultPath().c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed, error " << GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp fails, so module_ can still be null here.
    if (module_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
  }

  HMODULE module_ = nullptr;
};

TEST_F(DllLoadingTest, EachOrdinalIsTheEntryOfTheSameName) {
  for (const Export& entry : kExports) {
    const FARPROC by_name = GetProcAddress(module_, entry.name);
    ASSERT_NE(by_name, nullptr) << entry.name;
    EXPECT_EQ(ByOrdinal(module_, entry.ordinal), by_name) << entry.name;
  }
  EXPECT_EQ(ByOrdinal(module_, 4), nullptr) << "only three ordinals are exported";
}

TEST_F(DllLoadingTest, EntriesCalledThroughTheirOrdinalsAnswer) {
  EXPECT_EQ(As<Entry>(ByOrdinal(module_, 1))(), 0);
  EXPECT_EQ(As<CallEntry>(ByOrdinal(module_, 2))(nullptr, u"NO_SUCH_COMMAND", nullptr, nullptr),
            100);
  EXPECT_EQ(As<Entry>(ByOrdinal(module_, 3))(), 0);
}

TEST_F(DllLoadingTest, ThreadsStartedWhileLoadedCallTheEntries) {
  // Every thread start and end is a notification to the library's handler.
  std::vector<int32_t> results(4, -1);
  std::vector<std::thread> threads;
  const auto call = As<CallEntry>(ByOrdinal(module_, 2));
  // The vector is never resized while threads run, and each writes only its own element, so no
  // lock is needed. An element left at -1 would show a call that stored nothing.
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, call, i] {
      results[i] = call(nullptr, u"change_subject_filter", nullptr, nullptr);
    });
  }
  // Joining comes before results is read and before TearDown drops the library whose code the
  // threads execute.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<int32_t>(results.size(), 100));
}

TEST_F(DllLoadingTest, LoadsAgainAfterUnloading) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(FreeLibrary(module_));
    // The new handle replaces the freed one, so TearDown releases only the last load. Entries are
    // looked up again each round because addresses from an earlier load may no longer be valid.
    module_ = LoadLibraryA(qvtest::LoadedPlugin::DefaultPath().c_str());
    ASSERT_NE(module_, nullptr) << "round " << round << ", error " << GetLastError();
    EXPECT_EQ(As<Entry>(ByOrdinal(module_, 1))(), 0);
  }
}

}  // namespace
