# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and the Debian package made from it.
#
#   bin/kab, bin/mkupdate                      the tools
#   lib/zav-updater/updater, updater.ini, updater.png
#                                              the updater template that a vendor
#                                              copies beside the application
#   share/man/man1/{updater,kab,mkupdate}.1    manual pages
#   lib/libkab.a, include/kab.h, lib/pkgconfig/kab.pc
#                                              the archive library for vendors' tools

# Fixed, not the multiarch library dir: mkupdate finds its verifying updater
# there relative to its own bin/.
set(ZAV_UPDATER_TEMPLATE_DIR lib/zav-updater)

install(TARGETS kab_tool mkupdate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS updater RUNTIME DESTINATION ${ZAV_UPDATER_TEMPLATE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/updater/progressui/updater.ini
              ${PROJECT_SOURCE_DIR}/updater/progressui/updater.png
        DESTINATION ${ZAV_UPDATER_TEMPLATE_DIR})

install(TARGETS kab ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/archive/kab.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kab.pc.in ${PROJECT_BINARY_DIR}/kab.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kab.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package: `cpack -G DEB` in a release build directory.
set(CPACK_PACKAGE_NAME zav-updater)
set(CPACK_PACKAGE_VENDOR "zav updater developers")
set(CPACK_PACKAGE_CONTACT "zav updater developers <updater@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "stand-alone updater for desktop applications, and the tools that make its updates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps reads the shared libraries the programs really link
# (libbz2, GTK+ 2, the codecs, the crypto library) and names their packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
