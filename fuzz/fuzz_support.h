// What every fuzz target shares: quiet host sinks, the audit check after each input, and
// UTF-16 text drawn from the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "host/holder.h"
#include "host/qvpar.h"
#include "standin/standin_control.h"

namespace qvfuzz {

// Installs sinks that drop every trace line and failure report, and starts tracing at
// `trace_level` so that traced paths run too. Call once, from LLVMFuzzerInitialize.
inline void QuietHost(int32_t trace_level) {
  standin::SetTraceSink([](int32_t, const std::u16string&, const std::u16string&) {});
  standin::SetFailureSink(
      [](int32_t, QVERR::Error*, const std::u16string&, const std::string&, int32_t) {});
  standin::SetTraceState(standin::TraceState{true, trace_level, true});
}

// A new, empty host tree for one input: a factory, and the node value whose node is the root.
// Its objects are released when it leaves its scope, before the audit is checked.
struct RootTree {
  RootTree() {
    QVPAR_CreateValuesFactory(factory.Out());
    factory->CreateNodeValue(root_value.Out());
    root_value->GetValue(&root);
  }
  qv::Holder<QVPAR::ValuesFactory> factory;
  qv::Holder<QVPAR::ParamValue> root_value;
  QVPAR::ParamNode* root = nullptr;
};

// Stops the process with `what` on standard error: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Disarms any fault and fails unless every host object made for the input is gone.
inline void CheckAudit() {
  standin::DisarmFault();
  const standin::LiveCounts counts = standin::GetLiveCounts();
  if (!counts.AllZero()) {
    Fail("live host objects after the input: factories " + std::to_string(counts.factories) +
         ", values " + std::to_string(counts.values) + ", errors " +
         std::to_string(counts.errors));
  }
}

// Up to `max_units` UTF-16 code units, two input bytes each (unpaired surrogates and nulls
// included).
inline std::u16string ConsumeWide(FuzzedDataProvider& input, std::size_t max_units) {
  const std::size_t units = input.ConsumeIntegralInRange<std::size_t>(0, max_units);
  std::u16string text;
  for (std::size_t i = 0; i < units && input.remaining_bytes() > 0; ++i) {
    text.push_back(static_cast<char16_t>(input.ConsumeIntegral<uint16_t>()));
  }
  return text;
}

// `text` (its first `limit` bytes) for a failure line: printable ASCII as it is, every other
// byte as \xHH.
inline std::string Printable(std::string_view text, std::size_t limit = 400) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  return shown;
}

inline std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace qvfuzz
