# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686), run under Wine.
#
# The posix-thread variant of the compiler is used: its libstdc++ has std::thread and std::mutex.
# Host errors are thrown from one DLL and caught in another, so every module links the shared
# libgcc and libstdc++ (one unwinder, one type-information registry per process).
# Programs the build makes run under wine through cmake/wine-run.sh, in a wine prefix of the
# build's own, so CTest and gtest_discover_tests work as in a native build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QV_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QV_MINGW_TRIPLE}-gcc-posix ${QV_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QV_MINGW_TRIPLE}-g++-posix ${QV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QV_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

find_program(QV_WINE NAMES wine wine-stable REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")

# Header-only libraries of the build machine are architecture-neutral. They are offered to the
# target through a folder of links that holds nothing else, so that no host folder such as
# /usr/include ever reaches the cross compiler. Their package files are linked there too: they
# place the headers relative to where they are found, which is then inside that folder.
set(QV_PORTABLE_ROOT ${CMAKE_BINARY_DIR}/portable-headers)
foreach(portable include/utf8cpp include/nlohmann include/CLI
                 share/cmake/nlohmann_json share/cmake/CLI11)
  if(EXISTS /usr/${portable} AND NOT EXISTS ${QV_PORTABLE_ROOT}/${portable})
    get_filename_component(portable_parent ${QV_PORTABLE_ROOT}/${portable} DIRECTORY)
    file(MAKE_DIRECTORY ${portable_parent})
    file(CREATE_LINK /usr/${portable} ${QV_PORTABLE_ROOT}/${portable} SYMBOLIC)
  endif()
endforeach()

# Target libraries and headers come from the MinGW sysroot (and the folder above) only;
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE} ${QV_PORTABLE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
