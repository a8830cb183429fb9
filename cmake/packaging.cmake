# What a user installs: kiv, its man page and completions (where the host builds them) and the
# docs, as the component "kiv", and kiv-bridge as the component "bridge" (src/cli);
# `scripts/package.sh` turns them into the .debs, the tarball and the Windows zip. Everything
# else the tree installs (result_variants) stays out of them.

# A licence file is picked up once the project has one.
file(GLOB KIV_LICENCE_FILES
  ${PROJECT_SOURCE_DIR}/LICENSE* ${PROJECT_SOURCE_DIR}/LICENCE* ${PROJECT_SOURCE_DIR}/COPYING*)
if(WIN32)
  set(KIV_DOC_DIR .)
else()
  set(KIV_DOC_DIR share/doc/kiv)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KIV_LICENCE_FILES} DESTINATION ${KIV_DOC_DIR} COMPONENT kiv)
# The pages the README links to, where its links expect them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KIV_DOC_DIR}/docs COMPONENT kiv FILES_MATCHING PATTERN "*.md")

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" KIV_PLATFORM)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local messaging between coding-agent sessions on one machine")
set(CPACK_PACKAGE_CONTACT "kiv developers <kiv@localhost>")
set(CPACK_PACKAGE_FILE_NAME kiv-${PROJECT_VERSION}-${KIV_PLATFORM})
set(CPACK_STRIP_FILES ON)
set(KIV_PACKAGED_COMPONENTS kiv)
if(KIV_BRIDGE)
  list(APPEND KIV_PACKAGED_COMPONENTS bridge)
endif()
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};kiv;kiv;/")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  # One .deb per component; the tarball (cmake/cpack_generator.cmake) holds them all.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};kiv;ALL;/")
  set(CPACK_COMPONENTS_ALL ${KIV_PACKAGED_COMPONENTS})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generator.cmake)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_KIV_PACKAGE_NAME kiv)
  # kiv is linked statically: it depends on no shared library.
  set(CPACK_DEBIAN_KIV_PACKAGE_SHLIBDEPS OFF)
  # CPack puts the summary line above each description.
  string(CONCAT CPACK_DEBIAN_KIV_DESCRIPTION
         "Agent sessions perch in directories of their own; messages wait in a SQLite spool\n"
         "per perch or go straight to a listening agent over loopback TCP. The package holds\n"
         "the kiv command, its man page and its bash and zsh completions.")
  # The network part, apart: those who never join other machines install no NATS client.
  # kiv runs the kiv-bridge beside it, of its own version; the libraries are what
  # dpkg-shlibdeps finds the program needs.
  set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME kiv-bridge)
  set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "kiv (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_BRIDGE_DESCRIPTION
         "kiv-bridge joins kiv homes on several machines through NATS JetStream, run as\n"
         "`kiv bridge`: it forwards messages for agents on other hosts through a NATS server\n"
         "and delivers theirs here. It links the NATS C client and OpenSSL.")
endif()
include(CPack)
