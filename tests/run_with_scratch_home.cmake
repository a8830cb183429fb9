# Runs EXE with QVT_HOME pointing at a freshly emptied SCRATCH directory.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(ENV{QVT_HOME} "${SCRATCH}/qvt")
set(ENV{KIV_TEST_SCRATCH} "${SCRATCH}")
execute_process(COMMAND ${EMULATOR} "${EXE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} exited with ${rc}")
endif()
