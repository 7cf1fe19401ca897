# Installation of the documentation and the Debian package (cpack -G DEB).
#
# The helper loads the sound-system libraries at run time instead of linking
# them, so the package depends only on what dpkg-shlibdeps finds (the C and
# C++ runtimes); libpulse0 and libasound2 are recommended, since without them
# only stub sessions work.
include(GNUInstallDirs)

set(PLOVERN_PACKAGING_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# Man pages go in compressed, as Debian expects.
find_program(PLOVERN_GZIP gzip)
set(plovern_man_source ${PLOVERN_PACKAGING_SOURCE_DIR}/man/plovern-speech-helper.1)
if(PLOVERN_GZIP)
  set(plovern_man_page ${CMAKE_BINARY_DIR}/man/plovern-speech-helper.1.gz)
  add_custom_command(
    OUTPUT ${plovern_man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "'${PLOVERN_GZIP}' -9nc '${plovern_man_source}' > '${plovern_man_page}'"
    DEPENDS ${plovern_man_source}
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(plovern_man_page ALL DEPENDS ${plovern_man_page})
else()
  set(plovern_man_page ${plovern_man_source})
endif()
install(FILES ${plovern_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PLOVERN_PACKAGING_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The helper embeds the voice model's weights: their licence goes with it.
install(FILES ${PLOVERN_PACKAGING_SOURCE_DIR}/NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PLOVERN_PACKAGE_MAINTAINER "Plovern developers <plovern@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME plovern-speech-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Plovern")
set(CPACK_PACKAGE_CONTACT ${PLOVERN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records dictation from the default microphone for a parent program")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CPACK_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLOVERN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0, libasound2")
# The summary becomes the Description's first line; CPack indents this body.
set(CPACK_PACKAGE_DESCRIPTION "plovern-speech-helper is a small helper process that a dictation program
starts as a child. The parent writes JSON commands (hello, start, stop,
cancel) to its standard input, one per line, and reads JSON events from its
standard output. During a session the helper records the default microphone
at 16 kHz mono and streams it as base64-encoded 16-bit PCM.

The sound system (a PulseAudio-compatible server or ALSA) is loaded at run
time; without it, stub sessions (PLOVERN_SPEECH_STUB_TRANSCRIPT) still work.")

include(CPack)
