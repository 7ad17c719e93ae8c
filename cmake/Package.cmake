# `make package` (the `package` target): a Debian package of the client, its desktop entry and its icon, named
# pellomar_<version>_<arch>.deb, whose dependencies dpkg-shlibdeps computes from the libraries the client links.
set(PELLOMAR_PACKAGE_MAINTAINER "Pellomar developers <developers@pellomar.example>" CACHE STRING
    "The Debian package's maintainer")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellomar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLOMAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The studio's Pellomar web application and its desktop tools")
set(CPACK_PACKAGE_DESCRIPTION "Opens the studio's web application in a window of its own, with the desktop tools\
 its pages use, and handles pellomar: links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Services the client talks to rather than links: calendars, the file server's mount, a sound server to record.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "evolution-data-server, gvfs-backends, gvfs-fuse, pipewire-pulse | pulseaudio")
include(CPack)
