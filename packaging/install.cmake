# Install rules and the Debian package.
# `cmake --install <build> --prefix P --component earshot` puts bin/earshot, the manual page,
# the copyright file and the examples under P; `cpack -G DEB` in the build directory makes
# earshot_<version>-<release>_<arch>.deb from the same rules plus the Debian changelog.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME earshot)

# The project's address: the package's maintainer, the changelog's signature and the copyright
# file's contact.
set(EARSHOT_CONTACT "earshot developers <earshot-devel@lists.earshot.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
# The package's own revision, counted from 1 for each upstream version.
set(EARSHOT_DEB_RELEASE 1)
set(EARSHOT_DEB_VERSION ${PROJECT_VERSION}-${EARSHOT_DEB_RELEASE})

# Manual page and changelog are installed compressed, without a timestamp, as Debian wants
# them; both carry the project's version.
function(earshot_gzipped source name)
  configure_file(${source} ${CMAKE_BINARY_DIR}/${name} @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${name}.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/${name} > ${CMAKE_BINARY_DIR}/${name}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/${name}
    VERBATIM)
endfunction()
earshot_gzipped(${CMAKE_SOURCE_DIR}/doc/earshot.1.in earshot.1)
earshot_gzipped(${CMAKE_SOURCE_DIR}/packaging/changelog changelog.Debian)
add_custom_target(compressed_docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/earshot.1.gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/copyright @ONLY)

install(TARGETS earshot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/earshot.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Examples are documentation: read-only, run as `python3 FILE` or `node FILE`.
install(FILES ${CMAKE_SOURCE_DIR}/examples/host.py ${CMAKE_SOURCE_DIR}/examples/host.js
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME earshot COMPONENT debian)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME earshot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${EARSHOT_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT ${EARSHOT_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speech listener for host applications")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "earshot captures the default microphone, recognises US English speech\n"
  "on the device with PocketSphinx and reports partial and final text as\n"
  "JSON lines on standard output, for an application that runs it as a\n"
  "child process.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of the libraries the binary links (libpocketsphinx3,
# libsphinxbase3, libpulse0, libsoxr0, libflite1, libutf8proc2, libc6, libstdc++6, ...);
# the acoustic model, dictionary and language model are data and must be named here, and so
# is the system's certificate store, which libcurl needs for the hub's HTTPS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us (>= 0.8+5prealpha+1), ca-certificates")
# With no sound server of its own the program finds none; suggest the two that serve it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire-pulse | pulseaudio")
# Stripped as Debian strips programs: no symbols, no .comment or .note section.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip.cmake)
include(CPack)
