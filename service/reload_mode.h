// How a service's reload makes room for its new engine (`reload = concurrent|blocking`).
#pragma once

#include <optional>
#include <string_view>

namespace qvservice {

enum class ReloadMode {
  // The new engine is loaded while the running one serves, then swapped in: no message waits,
  // but both engines are in memory for the load's time.
  kConcurrent,
  // The running engine is freed (once the messages on it are done) before the new one loads:
  // one engine's memory, but new messages wait for the load (EngineHolder::Current).
  kBlocking,
};

// "concurrent" or "blocking"; nullopt for another text.
inline std::optional<ReloadMode> ReloadModeNamed(std::string_view text) {
  if (text == "concurrent") return ReloadMode::kConcurrent;
  if (text == "blocking") return ReloadMode::kBlocking;
  return std::nullopt;
}

}  // namespace qvservice
