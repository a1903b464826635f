// The base of every counted host object.
#pragma once

#include <cstdint>

#include "host/host_export.h"

namespace QVSTD {

// A reference-counted host object. An object arrives with one reference for its receiver and
// goes away when its last reference is released. The system never deletes a host object.
class QV_INTERFACE QVBase {
 public:
  // Adds one reference; returns the count after it.
  virtual uint32_t AddRef() = 0;
  // Drops one reference; returns the count after it. At 0 the object is gone and the pointer
  // must not be used again.
  virtual uint32_t Release() = 0;

 protected:
  ~QVBase() = default;
};

}  // namespace QVSTD
