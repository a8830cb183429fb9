# Installs the MCP SDK into WORK from the committed lock file, then runs the client against KIV
# with QVT_HOME pointing at a freshly emptied SCRATCH directory. A missing node or npm, or an
# install that fails, fails the test; it is never skipped.
find_program(NODE node)
find_program(NPM npm)
if(NOT NODE OR NOT NPM)
  message(FATAL_ERROR "node and npm are needed for the MCP client test (scripts/deps.sh installs them)")
endif()

file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" "${SOURCE}/client.mjs" DESTINATION "${WORK}")
# The lock file of the last install that succeeded: the same lock needs no second install.
set(stamp "${WORK}/installed-package-lock.json")
set(installed FALSE)
if(EXISTS "${stamp}" AND EXISTS "${WORK}/node_modules/@modelcontextprotocol/sdk/package.json")
  file(SHA256 "${stamp}" installed_hash)
  file(SHA256 "${SOURCE}/package-lock.json" wanted_hash)
  if(installed_hash STREQUAL wanted_hash)
    set(installed TRUE)
  endif()
endif()
if(NOT installed)
  file(REMOVE "${stamp}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci could not install @modelcontextprotocol/sdk into ${WORK} (exit ${rc})")
  endif()
  file(COPY_FILE "${SOURCE}/package-lock.json" "${stamp}")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(ENV{QVT_HOME} "${SCRATCH}/qvt")
execute_process(COMMAND "${NODE}" client.mjs "${KIV}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the MCP client test failed (exit ${rc})")
endif()
