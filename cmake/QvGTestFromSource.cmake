# GoogleTest built for the target from Debian's googletest sources (package googletest), for
# cross builds, where no installed GoogleTest matches the target. Defines GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main, as find_package(GTest) would.
set(QV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${QV_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QV_GTEST_SOURCE_DIR}: install Debian's "
                      "googletest package (scripts/deps.sh windows)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory(${QV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Its headers are included as system headers, so that our warning set does not apply to them.
foreach(gtest_target gtest gtest_main gmock gmock_main)
  get_target_property(gtest_includes ${gtest_target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${gtest_target} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${gtest_includes}")
endforeach()
