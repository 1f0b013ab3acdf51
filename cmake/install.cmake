# SPDX-License-Identifier: MIT
# What `cmake --install` puts where; debian/ splits the same tree into the
# Debian packages.
#
#   bin/kab, bin/mkupdate                      the tools
#   bin/zav-update, LIBDIR/libzavclient.so.1   the update client, command and library
#   lib/zav-updater/updater, updater.ini, updater.png
#                                              the updater template that a vendor
#                                              copies beside the application
#   share/man/man1/{updater,kab,mkupdate,zav-update}.1
#                                              manual pages
#   LIBDIR/libkab.a, include/zav/kab*.h,      the archive library for vendors' tools:
#   LIBDIR/pkgconfig/kab.pc                    a header per direction, kab.h and
#                                              kab_signature.h gathering them
#   LIBDIR/libzavclient.so, include/zav/client.h,
#   LIBDIR/pkgconfig/zav-client.pc             building applications against the client

# Fixed, not the multiarch library dir: mkupdate finds its verifying updater
# there relative to its own bin/.
set(ZAV_UPDATER_TEMPLATE_DIR lib/zav-updater)
set(ZAV_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/zav)

install(TARGETS kab_tool mkupdate zav-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS updater RUNTIME DESTINATION ${ZAV_UPDATER_TEMPLATE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/updater/progressui/updater.ini
              ${PROJECT_SOURCE_DIR}/updater/progressui/updater.png
        DESTINATION ${ZAV_UPDATER_TEMPLATE_DIR})

install(TARGETS kab ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Flat in include/zav/: the headers name each other by their file names.
set(ZAV_KAB_HEADERS kab.h kab_format.h kab_read.h kab_write.h kab_version.h kab_verify.h kab_sign.h
                    kab_signature.h)
list(TRANSFORM ZAV_KAB_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/archive/)
install(FILES ${ZAV_KAB_HEADERS} DESTINATION ${ZAV_INCLUDE_DIR})
# The .pc file names the prefix relative to its own directory, so that an
# installation under any prefix (or unpacked into a scratch root) finds its
# library and headers.
file(RELATIVE_PATH ZAV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZAV_PC_TO_PREFIX "${ZAV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kab.pc.in ${PROJECT_BINARY_DIR}/kab.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kab.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS zavclient LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/client/include/zav/client.h DESTINATION ${ZAV_INCLUDE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/zav-client.pc.in ${PROJECT_BINARY_DIR}/zav-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zav-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
