# The Debian package of the kit: `cpack -G DEB` in a build directory makes
# sweepkit_<version>_<arch>.deb with the eight programs, their manual pages
# and the README. tools/package-check builds and tries it.

set(SWEEPKIT_MAINTAINER "sweepkit maintainers <maintainers@users.noreply.c-seed-edd9f29d.example>"
    CACHE STRING "Maintainer field of the Debian package")

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME sweepkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SWEEPKIT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wants the long description in lines of at most 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "sweepkit checks that a file system, and the storage under it, give back"
       "exactly what was written. sweepfill writes a set of 1000 patterned files,"
       "in which every 32-bit word of 4096-byte block k holds k; corrupt and"
       "sweepdamage overwrite a chosen block with a marker; sweepverify and"
       "sweepverifypair read the set back and report every block that reads back"
       "wrong and every file whose read fails with EIO. sweepaudit accounts for"
       "every file of a set and says where each bad block is and what it holds;"
       "sweepdrop evicts a set from the page cache without root, so that the next"
       "sweep reads the device. sweepreport merges the audits of many clients of"
       "one file system and says which findings every client saw and which only"
       "some did, as text, JSON Lines or a page with a map of the damage.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SWEEPKIT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Computed from the binaries where dpkg-shlibdeps is there to do it, so the
# versions are those the build really needs; stated otherwise.
find_program(SWEEPKIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SWEEPKIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
