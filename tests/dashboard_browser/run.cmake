# Installs puppeteer-core into WORK from the committed lock file, then drives KIV's dashboard in
# Debian's chromium with QVT_HOME and HOME in a freshly emptied SCRATCH directory. The screenshot
# is kept in ARTEFACTS. A missing node, npm or chromium fails the test; it is never skipped.
find_program(NODE node)
if(NOT NODE)
  message(FATAL_ERROR "node is needed for the dashboard browser test (scripts/deps.sh installs it)")
endif()
if(NOT EXISTS /usr/bin/chromium)
  message(FATAL_ERROR "Debian's chromium is needed for the dashboard browser test (scripts/deps.sh installs it)")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../npm_install.cmake")
npm_install("${WORK}" "${SOURCE}" "puppeteer-core" "${WORK}/node_modules/puppeteer-core/package.json")
file(COPY "${SOURCE}/browser.mjs" DESTINATION "${WORK}")

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND "${NODE}" browser.mjs "${KIV}" "${SCRATCH}" "${ARTEFACTS}" ${README_SCREENSHOT}
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the dashboard browser test failed (exit ${rc})")
endif()
