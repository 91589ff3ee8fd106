# SPDX-License-Identifier: Apache-2.0
# Installs the built library into a staging prefix, then configures, builds and
# runs the consumer against that prefix alone. Catches a missing export, an
# uninstalled header or a broken package file. With -DQZ_SOURCE_DIR=... the
# consumer takes the library in with add_subdirectory instead.
#
# Optional, for a consumer built and run under a sanitizer:
#   -DCONSUMER_CXX_FLAGS=...  the consumer's CMAKE_CXX_FLAGS (compile and link)
#   -DRUN_ENV=NAME=value;...  the environment of the consumer's runs
#   -DRUN_REJECT=regex        the consumer's output (stdout and stderr) must not
#                             match it
#   -DFAULT_ARGS=...          then a second run with these arguments, which
#   -DFAULT_EXIT=n            must end with this exit status and
#   -DFAULT_EXPECT=regex      whose output must match this
foreach(var BUILD_DIR CONSUMER_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake needs -D${var}=...")
  endif()
endforeach()
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

if(DEFINED QZ_SOURCE_DIR)
  # add_subdirectory form: no install, the consumer builds the library itself.
  run("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${consumer_build}" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DQZ_SOURCE_DIR=${QZ_SOURCE_DIR}")
else()
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  set(flags)
  if(DEFINED CONSUMER_CXX_FLAGS)
    set(flags "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}")
  endif()
  run("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${consumer_build}" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${flags})
endif()
run("${CMAKE_COMMAND}" --build "${consumer_build}")
if(NOT DEFINED RUN_REJECT AND NOT DEFINED FAULT_ARGS)
  run("${consumer_build}/consumer")
  return()
endif()

# Runs the consumer with `args` in RUN_ENV's environment; leaves its exit
# status in `result` and what it printed in `output`, and shows the latter.
function(run_consumer args)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${RUN_ENV} "${consumer_build}/consumer" ${args}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  set(result "${status}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run_consumer("")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer failed (${result})")
endif()
if(DEFINED RUN_REJECT AND output MATCHES "${RUN_REJECT}")
  message(FATAL_ERROR "the consumer's output matches \"${RUN_REJECT}\"")
endif()
if(DEFINED FAULT_ARGS)
  run_consumer("${FAULT_ARGS}")
  if(NOT result EQUAL FAULT_EXIT)
    message(FATAL_ERROR "the consumer with ${FAULT_ARGS} ended with ${result}, "
                        "not the expected ${FAULT_EXIT}")
  endif()
  if(NOT output MATCHES "${FAULT_EXPECT}")
    message(FATAL_ERROR "the consumer with ${FAULT_ARGS} did not print \"${FAULT_EXPECT}\"")
  endif()
endif()
