# Installs the agent CLI from the committed lock file and runs real sessions of it with KIV
# (sessions.mjs). A missing node, npm or tmux fails the test; it is never skipped.
include("${CMAKE_CURRENT_LIST_DIR}/../npm_install.cmake")
set(claude "${WORK}/node_modules/.bin/claude")
npm_install("${WORK}" "${SOURCE}" "@anthropic-ai/claude-code" "${claude}")
find_program(NODE node REQUIRED)
find_program(TMUX tmux)
if(NOT TMUX)
  message(FATAL_ERROR "tmux is needed for the interactive sessions (scripts/deps.sh installs it)")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${NODE}" "${CMAKE_CURRENT_LIST_DIR}/sessions.mjs" --kiv "${KIV}" --claude "${claude}"
  --scratch "${SCRATCH}" RESULT_VARIABLE rc TIMEOUT 600)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "real sessions failed (${rc})")
endif()
