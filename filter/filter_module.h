// What the filter's sources share: the trace module name.
#pragma once

namespace qv {
inline constexpr const char16_t* kFilterModule = u"ZN_Change_Subject_Plugin";
}  // namespace qv
