// The plug-in's three entry points, exported by these undecorated names (and, in the Windows
// library, by ordinals 1, 2 and 3 in this order), with C linkage and the platform's default
// calling convention, in which the caller cleans the stack.
//
// Conventions that every entry follows:
// 1. Results are 32-bit signed integers: 0 from initialise and deinitialise, always; from the
//    call entry 100 (an unknown command, or the filter finished) or 99 (the filter captured a
//    failure, already reported to the host).
// 2. Nothing is kept between calls: any entry may be called any number of times, in any order.
// 3. Arguments the entries do not read are ignored, whatever the host passes. The call entry
//    reads only its 2nd argument (the command, a null-terminated UTF-16 string, borrowed; null is
//    an unknown command) and its 4th (the message's root node, borrowed for the call).
// 4. No exception leaves an entry for a host error or a standard exception.
// 5. Trace lines go out under "ZN_Subject_Plugin" at level 3 while the trace gate is open.
#pragma once

#include <cstdint>

#include "host/qvpar.h"

#if defined(_WIN32)
#  define QV_PLUGIN_EXPORT
#else
#  define QV_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Initialise. Traces "Plugin initialization\n"; returns 0.
QV_PLUGIN_EXPORT int32_t MF_484924C6_2C5D_486a_8B89_4C98D6B53511();

// Call a command. "CHANGE_SUBJECT_FILTER" (compared code unit by code unit) runs the subject
// filter on `tree` and returns its result; anything else traces "Unknown plug-in call\n",
// leaves the tree alone and returns 100.
QV_PLUGIN_EXPORT int32_t MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45(void* unused1,
                                                                 const char16_t* command,
                                                                 void* unused3,
                                                                 QVPAR::ParamNode* tree);

// Deinitialise. Traces "Mail Plugin deinitialization\n"; returns 0.
QV_PLUGIN_EXPORT int32_t MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC();

}  // extern "C"
