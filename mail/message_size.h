// The size limit of a message, the one default every form of qvmail starts from (the setting
// max-message-size): a longer message is not scanned.
#pragma once

#include <cstdint>

namespace qvmail {

inline constexpr uint64_t kDefaultMaxMessageSize = uint64_t{100} << 20;

}  // namespace qvmail
