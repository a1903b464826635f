# Manual pages made by help2man from the programs' --help, gzipped, for the runtime component:
# qvhost(1), qvmail(1), and qvmail-scan(1), qvmail-milter(1), qvmail-daemon(1),
# qvmail-status(1) and qvmail-check(1) from the
# commands' own help (whose options come from the table of settings), and qvmail.conf(5) from
# the table itself, each of qvmail's pages with the sections of packaging/man/PAGE.h2m (EXIT
# STATUS, FILES, SIGNALS, ENVIRONMENT, EXAMPLES) when that file exists. QV_BUILD_MANPAGES needs
# Debian's help2man (scripts/deps.sh package).
# A build with tests makes them too when help2man is there (not installed), for the test that
# reads them (tests/manuals).
option(QV_BUILD_MANPAGES "Make the manual pages with help2man" OFF)
if(QV_BUILD_MANPAGES)
  find_program(QV_HELP2MAN help2man REQUIRED)
elseif(QV_BUILD_TESTS)
  find_program(QV_HELP2MAN help2man)
  if(NOT QV_HELP2MAN)
    return()
  endif()
else()
  return()
endif()
find_program(QV_GZIP gzip REQUIRED)

set(qv_manpages)
# qv_manpage(PAGE PROGRAM NAME [COMMAND]): PAGE.1.gz from `PROGRAM [COMMAND] --help`, NAME being
# the one-line description of the NAME section.
function(qv_manpage page program name)
  set(help_option --help)
  if(ARGC GREATER 3)
    set(help_option "${ARGV3} --help")
  endif()
  string(TOUPPER ${page} title)
  string(REPLACE "-" "\\\\-" roff_name ${page})
  set(page_file ${PROJECT_BINARY_DIR}/man/${page}.1)
  set(include_file ${PROJECT_SOURCE_DIR}/packaging/man/${page}.h2m)
  set(include_option)
  set(include_option_file)
  if(EXISTS ${include_file})
    set(include_option --include=${include_file})
    set(include_option_file ${include_file})
  endif()
  add_custom_command(OUTPUT ${page_file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QV_HELP2MAN} --no-info --no-discard-stderr --section=1
            "--name=${name}" "--help-option=${help_option}"
            "--version-string=${PROJECT_VERSION}" ${include_option}
            --output=${page_file} $<TARGET_FILE:${program}>
    # help2man titles and names the page after the program; a command's page is titled and
    # named after itself.
    COMMAND sed -i -e "s/^\\.TH [^ ]*/.TH ${title}/"
            -e "/^\\.SH NAME/{n;s/^[^ ]* /${roff_name} /}" ${page_file}
    COMMAND ${QV_GZIP} -n -9 -f ${page_file}
    DEPENDS ${program} ${include_option_file}
    COMMENT "Making the manual page ${page}(1)"
    VERBATIM)
  set(qv_manpages ${qv_manpages} ${page_file}.gz PARENT_SCOPE)
endfunction()

if(TARGET qvhost)
  qv_manpage(qvhost qvhost "run the subject plug-in and the parameter module on JSON trees")
endif()
if(TARGET qvmail)
  qv_manpage(qvmail qvmail "scan e-mail with the anti-virus engine and the subject plug-in")
  qv_manpage(qvmail-scan qvmail "scan messages and tag them through the plug-in" scan)
  qv_manpage(qvmail-milter qvmail "serve mail servers as a milter" milter)
  qv_manpage(qvmail-daemon qvmail "serve qvmail scan --daemon clients with one engine" daemon)
  qv_manpage(qvmail-status qvmail "ask a running qvmail service for its counts" status)
  qv_manpage(qvmail-check qvmail "check qvmail milter's settings, database, plug-in and socket" check)
endif()
set(qv_manpages5)
if(TARGET qvmail_settings)
  # qvmail.conf(5), made from the table of settings.
  set(page_file ${PROJECT_BINARY_DIR}/man/qvmail.conf.5)
  add_custom_command(OUTPUT ${page_file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND $<TARGET_FILE:qvmail_settings> manual ${PROJECT_VERSION} > ${page_file}
    COMMAND ${QV_GZIP} -n -9 -f ${page_file}
    DEPENDS qvmail_settings
    COMMENT "Making the manual page qvmail.conf(5)"
    VERBATIM)
  set(qv_manpages5 ${page_file}.gz)
endif()
add_custom_target(qv_manpages ALL DEPENDS ${qv_manpages} ${qv_manpages5})
if(QV_BUILD_MANPAGES)
  install(FILES ${qv_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${qv_manpages5} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT runtime)
endif()
