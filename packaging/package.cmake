# `make deb`: one Debian package of everything `cmake --install` puts in
# place, configured with the prefix /usr. The dependencies are what
# dpkg-shlibdeps finds the binaries linked against (dpkg-dev).
set(PLUVEX_PACKAGE_MAINTAINER "Pluvex developers <pluvex@example.invalid>"
    CACHE STRING "The Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pluvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PLUVEX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restores clipped peaks in audio files")
# Lines of the long description as Debian wants them: under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "pluvex finds the peaks of a recording that were flattened at full scale and"
  "rebuilds them: by default it restores them above full scale from the music"
  "around them (autoregressive interpolation) in any PCM or float file that"
  "libsndfile reads; with --exact it applies a fixed, bit-exact repair to 16-bit"
  "files. The output keeps its input's metadata and is written atomically."
  ""
  "The package also holds the restorer as an LV2 plug-in (mono and stereo, for"
  "editors and DAWs), and as a static C++ library with its headers, a CMake"
  "package (find_package(Pluvex), Pluvex::restore) and a pkg-config file"
  "(pluvex-restore).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLUVEX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Debian's layout on top of the install tree: man pages compressed, the
# licence as the package's copyright file.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_layout.cmake)

include(CPack)
