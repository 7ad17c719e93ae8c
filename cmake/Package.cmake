# `make package` (the `package` target): a Debian package of the client, its desktop entry and its icon, named
# pellomar_<version>_<arch>.deb, whose dependencies dpkg-shlibdeps computes from the libraries the client links.
set(PELLOMAR_PACKAGE_MAINTAINER "Pellomar developers <developers@pellomar.example>" CACHE STRING
    "The Debian package's maintainer")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellomar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLOMAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the studio's Pellomar web application")
# Debian's lines: a summary without an article, then lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "Opens the studio's web application in a window of its own, with the desktop\n\
tools its pages use, and handles pellomar: links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Services the client talks to rather than links: calendars, the file server's mount, a sound server to record.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "evolution-data-server, gvfs-backends, gvfs-fuse, pipewire-pulse | pulseaudio")

# What Debian asks of every package beside its files: the changelog, compressed without a timestamp (gzip -9n),
# and the copyright file, both in /usr/share/doc/pellomar. The changelog's newest entry is this version's; a version
# without a Debian revision makes a native package, whose changelog is changelog.gz.
set(package_changelog ${PROJECT_SOURCE_DIR}/Resources/package/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${package_changelog})
file(STRINGS ${package_changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^pellomar \\(([^)]+)\\) " OR NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "The newest entry of ${package_changelog} is not version ${CPACK_PACKAGE_VERSION}: "
                      "add one for it")
endif()
set(package_changelog_gz ${CMAKE_BINARY_DIR}/package/doc/changelog.gz)
add_custom_command(OUTPUT ${package_changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E copy ${package_changelog} ${CMAKE_BINARY_DIR}/package/doc/changelog
                   COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/package/doc/changelog
                   DEPENDS ${package_changelog} VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${package_changelog_gz})
install(FILES ${package_changelog_gz} DESTINATION share/doc/pellomar)
install(FILES ${PROJECT_SOURCE_DIR}/Resources/package/copyright DESTINATION share/doc/pellomar)

include(CPack)
