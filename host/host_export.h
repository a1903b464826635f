// Linkage macros for the host modules.
//
// QVCP_API marks what the parameter container and error service (module qvcp) exports;
// QVTRACE_API what the trace service (module qvtrace) exports. A module that implements one of
// them defines QVCP_BUILD or QVTRACE_BUILD while it compiles; every other module imports.
// QV_INTERFACE keeps the run-time type of an interface visible across modules, so that a host
// error thrown in one module is caught by type in another.
#pragma once

#if defined(_WIN32)
#  if defined(QVCP_BUILD)
#    define QVCP_API __declspec(dllexport)
#  else
#    define QVCP_API __declspec(dllimport)
#  endif
#  if defined(QVTRACE_BUILD)
#    define QVTRACE_API __declspec(dllexport)
#  else
#    define QVTRACE_API __declspec(dllimport)
#  endif
#  define QV_INTERFACE
#else
#  define QVCP_API __attribute__((visibility("default")))
#  define QVTRACE_API __attribute__((visibility("default")))
#  define QV_INTERFACE __attribute__((visibility("default")))
#endif
