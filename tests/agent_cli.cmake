# Installs one agent CLI (PACKAGE, its program BIN) from SOURCE's committed lock file and runs
# SOURCE/session.mjs: the real CLI, offline against the stand-in model server SERVER, after kiv
# setup --harness in a scratch home. A missing node or npm, or an install that fails, fails the
# test; it is never skipped.
include("${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake")
set(program "${WORK}/node_modules/.bin/${BIN}")
npm_install("${WORK}" "${SOURCE}" "${PACKAGE}" "${program}")
find_program(NODE node REQUIRED)
execute_process(
  COMMAND "${NODE}" "${SOURCE}/session.mjs" "${KIV}" "${program}" "${SCRATCH}"
          "${CMAKE_CURRENT_LIST_DIR}/model_server/${SERVER}"
  RESULT_VARIABLE rc TIMEOUT 400)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ${PACKAGE} session test failed (exit ${rc})")
endif()
