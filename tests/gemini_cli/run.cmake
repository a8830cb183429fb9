# Installs the Gemini CLI from the committed lock file and runs session.mjs: the real CLI, offline
# against the stand-in model server, after kiv setup --harness gemini in a scratch home. A missing
# node or npm, or an install that fails, fails the test; it is never skipped.
include("${CMAKE_CURRENT_LIST_DIR}/../npm_install.cmake")
set(codex "${WORK}/node_modules/.bin/gemini")
npm_install("${WORK}" "${SOURCE}" "@google/gemini-cli" "${codex}")
find_program(NODE node REQUIRED)
execute_process(
  COMMAND "${NODE}" "${SOURCE}/session.mjs" "${KIV}" "${codex}" "${SCRATCH}"
          "${SOURCE}/../model_server/gemini.mjs"
  RESULT_VARIABLE rc TIMEOUT 400)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Gemini CLI session test failed (exit ${rc})")
endif()
