# Installation layout and the Debian package (cpack -G DEB in the build folder gives quorvex_<version>_<arch>.deb),
# and the tests of the packaging. Included from the root CMakeLists.txt.
#
# /usr/bin/quorvex                          the agent (stripped in the package)
# /usr/lib/systemd/system/quorvex.service   the service unit
# /usr/share/quorvex/config.yml             the commented sample; postinst copies it to the working folder on a
#                                           first install only, so an upgrade never replaces the live settings
# /var/lib/quorvex/                         the working folder (owner quorvex through dpkg-statoverride)
include(GNUInstallDirs)

install(TARGETS quorvex RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/quorvex.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.yml DESTINATION share/quorvex
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The working folder is outside the /usr prefix; it holds nothing of the package's own.
install(DIRECTORY DESTINATION /var/lib/quorvex
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VENDOR "Quorvex")
set(CPACK_PACKAGE_CONTACT "Quorvex maintainers <quorvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitoring agent for bank-ATM sites")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The shared libraries from dpkg-shlibdeps, plus the programs the agent runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libav is loaded at run time (not linked), so dpkg-shlibdeps cannot see it: named here by the major versions the
# headers describe.
foreach(av avformat avcodec avutil)
  string(REGEX MATCH "^[0-9]+" major "${AV_lib${av}_VERSION}")
  list(APPEND quorvex_av_depends "lib${av}${major}")
endforeach()
list(JOIN quorvex_av_depends ", " quorvex_av_depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, vnstat, iproute2, sudo, procps, adduser, ${quorvex_av_depends}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(QUORVEX_TESTS)
  add_test(NAME packaging.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(packaging.deb PROPERTIES LABELS packaging RUN_SERIAL TRUE TIMEOUT 600)
  add_test(NAME packaging.postinst COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/postinst_test.sh
                                           ${CMAKE_SOURCE_DIR})
  set_tests_properties(packaging.postinst PROPERTIES LABELS packaging)
endif()
