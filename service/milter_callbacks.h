// The libmilter callbacks of the milter service (milter_callbacks.cpp) and what they work with.
// Internal to the milter: milter_main.cpp registers them.
#pragma once

#include <libmilter/mfapi.h>

#include "service/milter_context.h"
#include "service/milter_service.h"
#include "service/service_state.h"
#include "service/pinned.h"
#include "service/skip_rules.h"

namespace qvmail {

// What every callback reads: set once before the service starts. The settings in force change at
// a reload; each message pins those in force when it begins (MilterContext::settings).
struct MilterRuntime {
  // The options the service started with: the flags registered come from them.
  const MilterOptions* options = nullptr;
  // Points to the scanner, which is set (by MilterListener::Serve) before any message comes.
  const MessageScanner* const* scanner = nullptr;
  const MilterLog* log = nullptr;
  // Never null while the service runs, nor is what it holds.
  const qvservice::Pinned<MilterSettings>* settings = nullptr;
  // Counts each message's outcome and the connections in use; null: nothing is counted.
  qvservice::ServiceState* state = nullptr;
  // The messages in progress; null: not counted.
  MilterFlight* flight = nullptr;
};

// The description libmilter registers: every callback (connect, helo, envfrom, envrcpt, data,
// header, eoh, body, eom, abort, close, unknown) and the flags the options need. `runtime` is
// borrowed and must outlive the service.
smfiDesc MilterDescription(const MilterRuntime& runtime);

}  // namespace qvmail
