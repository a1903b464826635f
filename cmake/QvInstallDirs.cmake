# Where an install puts things (GNUInstallDirs, so Debian's multiarch library folder under /usr),
# and the paths between them that the programs and libraries carry: run paths relative to
# $ORIGIN and the plug-in's folder relative to the programs. Included before any target exists;
# cmake/QvInstall.cmake has the install rules.
#
#   bin/                                   qvhost, qvmail
#   lib/<multiarch>/qvsubject/             the plug-in and the stand-in host's libraries, private
#                                          to the programs (found through their run path)
#   lib/<multiarch>/                       the static libraries of the CMake package
#   lib/<multiarch>/cmake/qvsubject/       the CMake package
#   include/qvsubject/{host,paramhelper,capture}/   the public headers
#   share/qvmail/test-signatures/          the test signatures
#   etc/qvmail/qvmail.conf                 qvmail's configuration (/etc for the /usr prefix)
include(GNUInstallDirs)

set(QV_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/qvsubject)
set(QV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvsubject)
set(QV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qvsubject)

# Relative paths stay right when `cmake --install --prefix` moves the whole tree elsewhere.
file(RELATIVE_PATH QV_BIN_TO_PKGLIB /${CMAKE_INSTALL_BINDIR} /${QV_INSTALL_PKGLIBDIR})

# The configuration file that qvmail reads when no --config names one. For the /usr prefix
# GNUInstallDirs puts it under /etc; otherwise it is under the prefix.
set(QV_INSTALL_QVMAIL_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qvmail/qvmail.conf)
