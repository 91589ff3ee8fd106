# SPDX-License-Identifier: Apache-2.0
# Compiles one source with clang++ -fsyntax-only and judges the result.
#   -DCOMPILER=  clang++
#   -DSOURCE=    the source file
#   -DFLAGS=     the compiler's flags, separated by "|"
#   -DEXPECT=    "clean": the compile succeeds without a single diagnostic;
#                "refused": the compile fails, with a thread-safety error on
#                every line of SOURCE marked "// refused:" and no error
#                anywhere else, so that an unrelated error (a header that no
#                longer compiles, a typing mistake) fails the check.
string(REPLACE "|" ";" flags "${FLAGS}")
execute_process(
  COMMAND "${COMPILER}" ${flags} -fsyntax-only -fno-color-diagnostics "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(EXPECT STREQUAL "clean")
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "expected ${SOURCE} to compile without a diagnostic "
                        "(exit status ${result}):\n${output}")
  endif()
  message(STATUS "${SOURCE}: compiles cleanly")
  return()
endif()
if(NOT EXPECT STREQUAL "refused")
  message(FATAL_ERROR "EXPECT must be clean or refused, not '${EXPECT}'")
endif()

if(result EQUAL 0)
  message(FATAL_ERROR "expected the compiler to refuse ${SOURCE}, but it compiled:\n${output}")
endif()

# The marked lines.
file(STRINGS "${SOURCE}" lines)
set(marked "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// refused:")
    list(APPEND marked ${number})
  endif()
endforeach()
if(marked STREQUAL "")
  message(FATAL_ERROR "${SOURCE} marks no line with \"// refused:\"")
endif()

# The errors: each must be a thread-safety error on a marked line of SOURCE.
get_filename_component(source_name "${SOURCE}" NAME)
string(REPLACE ";" "," output_lines "${output}")
string(REPLACE "\n" ";" output_lines "${output_lines}")
set(found "")
set(failures "")
foreach(line IN LISTS output_lines)
  if(NOT line MATCHES ": (fatal )?error: ")
    continue()
  endif()
  if(line MATCHES "^(.*):([0-9]+):[0-9]+: error: .*\\[-Werror,-Wthread-safety[a-z-]*\\]$")
    get_filename_component(file_name "${CMAKE_MATCH_1}" NAME)
    set(at ${CMAKE_MATCH_2})
    list(FIND marked ${at} index)
    if(file_name STREQUAL source_name AND NOT index EQUAL -1)
      list(APPEND found ${at})
      continue()
    endif()
  endif()
  string(APPEND failures "  not expected: ${line}\n")
endforeach()
foreach(at IN LISTS marked)
  list(FIND found ${at} index)
  if(index EQUAL -1)
    string(APPEND failures "  no thread-safety error on line ${at}, marked refused\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${SOURCE} was not refused as expected:\n${failures}"
                      "compiler output:\n${output}")
endif()
list(LENGTH marked count)
message(STATUS "${SOURCE}: each of the ${count} marked mistakes refused by -Wthread-safety")
