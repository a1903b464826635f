# Windows builds: names and the compiler's runtime DLLs.
#
# Libraries are named as the mail host knows them (qvcp.dll, qvtrace.dll, subject_plugin.dll),
# without the "lib" prefix. The shared libgcc, libstdc++ and winpthread DLLs that every module
# links are copied by the build beside the programs, into the output folder.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

set(qv_runtime_dlls)
foreach(dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll
            libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler echoes the bare name back for a file it does not have.
  if(IS_ABSOLUTE "${dll_path}" AND EXISTS "${dll_path}")
    get_filename_component(dll_path "${dll_path}" REALPATH)
    list(APPEND qv_runtime_dlls "${dll_path}")
  endif()
endforeach()
if(NOT qv_runtime_dlls MATCHES "libstdc\\+\\+-6\\.dll")
  message(FATAL_ERROR "The compiler ${CMAKE_CXX_COMPILER} has no libstdc++-6.dll to ship")
endif()

set(qv_runtime_copies)
foreach(dll_path ${qv_runtime_dlls})
  get_filename_component(dll_name "${dll_path}" NAME)
  set(copy ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll_name})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll_path} ${copy}
    DEPENDS ${dll_path}
    COMMENT "Copying ${dll_name} beside the programs")
  list(APPEND qv_runtime_copies ${copy})
endforeach()
add_custom_target(qv_runtime_dlls ALL DEPENDS ${qv_runtime_copies})

# The wine prefix that programs of this build run in is made by the build, not by the first
# test that happens to run (see cmake/wine-run.sh).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_custom_target(qv_wine_prefix ALL
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
    COMMENT "Making the wine prefix"
    VERBATIM)
endif()
