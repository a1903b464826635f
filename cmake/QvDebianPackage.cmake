# The Debian packages, made by CPack (`cpack` in the build folder; scripts/package-test.sh makes,
# checks, installs and removes them): `qvmail` (the runtime component: programs, plug-in, host
# libraries, test signatures, configuration, the milter's service, manual pages) and
# `qvsubject-dev` (the development component). Their library dependencies (libclamav, GMime,
# libmilter, the C and C++ runtimes) come from dpkg-shlibdeps on the binaries; nothing is
# bundled. QV_BUILD_DEB also installs the files Debian wants in every package (copyright,
# changelog). Configure with the `package` preset (prefix /usr, release, manual pages).
option(QV_BUILD_DEB "Set up the Debian packages (cpack)" OFF)
if(NOT QV_BUILD_DEB)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages install under /usr: configure with "
                      "CMAKE_INSTALL_PREFIX=/usr (the package preset)")
endif()
find_program(QV_GZIP gzip REQUIRED)

set(qv_deb_dir ${PROJECT_SOURCE_DIR}/packaging)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${QV_GZIP} -n -9 -c ${qv_deb_dir}/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${qv_deb_dir}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(qv_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(component_package runtime:qvmail development:qvsubject-dev)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${qv_deb_dir}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
endforeach()
# README.Debian, whose Postfix steps are copied at build from the recipe blocks of
# docs/administration.md that the tests run (packaging/readme_debian.py); and the
# administrator's documents beside it, compressed as Debian wants its documentation.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/README.Debian
  COMMAND Python3::Interpreter ${qv_deb_dir}/readme_debian.py ${PROJECT_SOURCE_DIR}
          ${qv_deb_dir}/README.Debian.in ${PROJECT_BINARY_DIR}/packaging/README.Debian
  DEPENDS ${qv_deb_dir}/README.Debian.in ${qv_deb_dir}/readme_debian.py
          ${PROJECT_SOURCE_DIR}/docs/administration.md
          ${PROJECT_SOURCE_DIR}/tests/delivery/readme_blocks.py
  COMMENT "Writing README.Debian from the documents' Postfix recipe")
set(qv_deb_documents)
foreach(document administration settings reading protocol)
  set(compressed ${PROJECT_BINARY_DIR}/packaging/${document}.md.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${QV_GZIP} -n -9 -c ${PROJECT_SOURCE_DIR}/docs/${document}.md > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${document}.md
    COMMENT "Compressing docs/${document}.md for the package")
  list(APPEND qv_deb_documents ${compressed})
endforeach()
add_custom_target(qv_deb_documents ALL
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/README.Debian ${qv_deb_documents})
install(FILES ${PROJECT_BINARY_DIR}/packaging/README.Debian ${qv_deb_documents}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qvmail COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvmail)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qvsubject maintainers <maintainers@qvsubject.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR}/qvsubject)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME qvmail)
# The libraries the programs link (libsodium among them) are found by dpkg-shlibdeps; adduser is
# for the maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
# The service refuses to start on the test signatures alone: the updater brings real ones.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "clamav-freshclam")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "mail scanner that tags infected mail through a subject plug-in
qvmail scans each message with the libclamav engine, part by part and file
by file, and runs the subject-change plug-in on the results, which rewrites
the subject of infected, suspicious and disinfected mail. It works as a pipe
filter (procmail, maildrop, Sieve, Exim's transport_filter), in batch over
files and maildirs, and as a milter for Postfix and Sendmail, with a systemd
service. The package also holds qvhost, which runs the plug-in on parameter
trees written as JSON, the host libraries and the test signatures.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${qv_deb_dir}/debian/postinst ${qv_deb_dir}/debian/prerm ${qv_deb_dir}/debian/postrm
  ${qv_deb_dir}/debian/conffiles)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME qvsubject-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qvmail (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "development files for plug-ins of the qvmail host
The host interfaces, the parameter module (typed, path-addressed access to
the host's parameter tree) and the failure capture, as headers, static
libraries and a CMake package: find_package(qvsubject CONFIG) gives
qvsubject::paramhelper and the other targets, for building another plug-in
for the same host.")
include(CPack)
