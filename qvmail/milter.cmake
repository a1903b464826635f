# The milter service (milter_*.cpp): libmilter callbacks, message collection and rebuilding,
# the header and body edits asked of the mail server. A client library of the qvmail program;
# it reaches the pipeline only through the MessageScanner it is given, and reads header blocks
# with the mail layer's reader. Linux only.
find_path(QV_MILTER_INCLUDE_DIR libmilter/mfapi.h)
find_library(QV_MILTER_LIBRARY milter)
if(NOT QV_MILTER_INCLUDE_DIR OR NOT QV_MILTER_LIBRARY)
  message(FATAL_ERROR "libmilter not found: install it with scripts/deps.sh mail")
endif()
find_package(Threads REQUIRED)
find_package(CLI11 REQUIRED)

add_library(qvmilter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/milter_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter_edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/milter_options.cpp
)
qv_project_target(qvmilter)
target_include_directories(qvmilter SYSTEM PUBLIC ${QV_MILTER_INCLUDE_DIR})
target_link_libraries(qvmilter PUBLIC qvmailcore ${QV_MILTER_LIBRARY} Threads::Threads CLI11::CLI11)
