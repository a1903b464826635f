// The settings of a service's own that a message or request is scanned with, besides those a
// request brings: one object, replaced whole at a reload and pinned by what is in flight
// (service/pinned.h).
#pragma once

#include "mail/pipeline.h"

namespace qvservice {

struct ServiceSettings {
  // The pipeline's: the verdict field, the stripping, the size limit (max_message_size), ...
  qvmail::PipelineOptions pipeline;
};

}  // namespace qvservice
