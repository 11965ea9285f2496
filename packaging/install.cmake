# Install rules and the Debian package.
# `cmake --install <build> --prefix P` puts bin/earshot and share/man/man1/earshot.1.gz under P;
# `cpack -G DEB` in the build directory makes earshot_<version>_<arch>.deb from the same rules.
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian and man-db expect them.
set(EARSHOT_MANPAGE ${CMAKE_SOURCE_DIR}/doc/earshot.1)
set(EARSHOT_MANPAGE_GZ ${CMAKE_BINARY_DIR}/earshot.1.gz)
add_custom_command(
  OUTPUT ${EARSHOT_MANPAGE_GZ}
  COMMAND gzip -9 -n -c ${EARSHOT_MANPAGE} > ${EARSHOT_MANPAGE_GZ}
  DEPENDS ${EARSHOT_MANPAGE}
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${EARSHOT_MANPAGE_GZ})

install(TARGETS earshot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${EARSHOT_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME earshot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "earshot maintainers <earshot@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speech listener for host applications")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "earshot captures the default microphone, recognises US English speech\n"
  "on the device with PocketSphinx and reports partial and final text as\n"
  "JSON lines on standard output, for an application that runs it as a\n"
  "child process.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of the libraries the binary links (libpocketsphinx3,
# libsphinxbase3, libpulse0, libsoxr0, libflite1, libutf8proc2, libc6, libstdc++6, ...);
# the acoustic model, dictionary and language model are data and must be named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us (>= 0.8+5prealpha+1)")
# With no sound server of its own the program finds none; suggest the two that serve it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire-pulse | pulseaudio")
include(CPack)
