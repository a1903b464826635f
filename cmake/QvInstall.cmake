# Install rules (`cmake --install`), the CMake package for plug-in developers, and the Debian
# package (cmake/QvDebianPackage.cmake). Folders: cmake/QvInstallDirs.cmake.
#
# Two components: `runtime` (programs, plug-in, host libraries, test signatures, qvmail's
# configuration, the milter's service, manual pages) and `development` (headers, static
# libraries, the CMake package). A plain `cmake --install` installs both.
include(CMakePackageConfigHelpers)

# The stand-in host's libraries carry a soname; the programs find them and the plug-in through
# their run path, in the plug-in folder.
set_target_properties(qvcp qvtrace PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")
foreach(program qvhost qvmail)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${QV_BIN_TO_PKGLIB}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()
# qvmail's commands that scan in process, loaded by qvmail through its run path.
if(TARGET qvmailcommands)
  set_target_properties(qvmailcommands PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS qvmailcommands LIBRARY DESTINATION ${QV_INSTALL_PKGLIBDIR} COMPONENT runtime)
endif()
if(TARGET subject_plugin)
  set_target_properties(subject_plugin PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS subject_plugin LIBRARY DESTINATION ${QV_INSTALL_PKGLIBDIR} COMPONENT runtime)
endif()

# ---- The CMake package: find_package(qvsubject CONFIG) ----
# qvsubject::host         the host interfaces (headers)
# qvsubject::qvcp         the parameter container and error service (shared)
# qvsubject::qvtrace      the trace service (shared)
# qvsubject::capture      the trace gate and the failure capture (static)
# qvsubject::paramhelper  the parameter module (static); links all of the above
# qvsubject::runtime      the platform runtime the static libraries link (static, no headers)
set_target_properties(qvhostinterfaces PROPERTIES EXPORT_NAME host)
set_target_properties(qvcapture PROPERTIES EXPORT_NAME capture)
set_target_properties(qvparamhelper PROPERTIES EXPORT_NAME paramhelper)
set_target_properties(qvruntime PROPERTIES EXPORT_NAME runtime)
install(TARGETS qvhostinterfaces qvcp qvtrace qvcapture qvparamhelper qvruntime
  EXPORT qvsubjectTargets
  LIBRARY DESTINATION ${QV_INSTALL_PKGLIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${QV_INSTALL_PKGLIBDIR} COMPONENT development
  INCLUDES DESTINATION ${QV_INSTALL_INCLUDEDIR})
install(EXPORT qvsubjectTargets
  NAMESPACE qvsubject::
  DESTINATION ${QV_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvsubjectConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvsubjectConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvsubjectConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvsubjectConfig.cmake
              ${PROJECT_BINARY_DIR}/qvsubjectConfigVersion.cmake
  DESTINATION ${QV_INSTALL_CMAKEDIR}
  COMPONENT development)

# The public headers, included as "host/qvpar.h", "paramhelper/paramhelper.h",
# "capture/failure_capture.h" and, for a host that loads the plug-in, "plugin/subject_plugin.h".
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/
  DESTINATION ${QV_INSTALL_INCLUDEDIR}/host
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/paramhelper/paramhelper.h
  DESTINATION ${QV_INSTALL_INCLUDEDIR}/paramhelper
  COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/capture/failure_capture.h
              ${PROJECT_SOURCE_DIR}/capture/trace_gate.h
  DESTINATION ${QV_INSTALL_INCLUDEDIR}/capture
  COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/plugin/subject_plugin.h
  DESTINATION ${QV_INSTALL_INCLUDEDIR}/plugin
  COMPONENT development)

# ---- The mail host's files ----
if(TARGET qvmail)
  # Absolute for the /usr prefix (/etc, /lib/systemd/system), else under the prefix, so that
  # `cmake --install --prefix` writes nothing outside it.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(qv_unit_dir /lib/systemd/system)
    get_filename_component(qv_config_dir ${QV_INSTALL_QVMAIL_CONFIG} DIRECTORY)
  else()
    set(qv_unit_dir lib/systemd/system)
    set(qv_config_dir ${CMAKE_INSTALL_SYSCONFDIR}/qvmail)
  endif()
  set(QV_PLUGIN_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}subject_plugin${CMAKE_SHARED_LIBRARY_SUFFIX})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/qvmail.conf.in
                 ${PROJECT_BINARY_DIR}/packaging/qvmail.conf @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/qvmail.conf
    DESTINATION ${qv_config_dir}
    COMPONENT runtime)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/qvmail-milter.service.in
                 ${PROJECT_BINARY_DIR}/packaging/qvmail-milter.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/qvmail-milter.service
    DESTINATION ${qv_unit_dir}
    COMPONENT runtime)
endif()

include(${PROJECT_SOURCE_DIR}/cmake/QvManPages.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/QvDebianPackage.cmake)
