# SPDX-License-Identifier: Apache-2.0
# The documentation as installed under share/doc/qzthread: README.md,
# CHANGELOG.md, LICENSE and docs/ (the pages and their pictures), laid out as
# in the source tree so that their links to one another stay as they are. A
# link to an installed header (include/qzthread/...) is rewritten to reach it
# from the installed page; a link to a file that is not installed (a test, a
# source file, CONTRIBUTING.md) becomes its plain text. tools/test-packaging
# checks the installed links with tools/check-links. Made at configure time,
# with plain CMake, so installing needs nothing beyond CMake.

set(qz_doc_pages README.md CHANGELOG.md)
file(GLOB qz_doc_docs RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/docs/*.md")
list(APPEND qz_doc_pages ${qz_doc_docs})
set(qz_doc_out "${PROJECT_BINARY_DIR}/installed-docs")

# The installed directories, as paths below one prefix (an absolute one is
# kept as it is).
function(qz_doc_place dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "/prefix/${dir}" PARENT_SCOPE)
  endif()
endfunction()
qz_doc_place("${CMAKE_INSTALL_DOCDIR}" qz_doc_docdir)
qz_doc_place("${CMAKE_INSTALL_INCLUDEDIR}" qz_doc_includedir)

# qz_doc_target(<page> <target> <text> <out-var>): what the link [text](target)
# of <page> (a path relative to the source tree) becomes once installed.
function(qz_doc_link page target text out)
  if(target MATCHES "^[A-Za-z][A-Za-z0-9+.-]*:" OR target MATCHES "^#")
    set(${out} "" PARENT_SCOPE)  # a web link or a heading of the same page
    return()
  endif()
  string(REGEX MATCH "#.*$" anchor "${target}")
  string(REGEX REPLACE "#.*$" "" path "${target}")
  get_filename_component(page_dir "${page}" DIRECTORY)
  get_filename_component(absolute "${PROJECT_SOURCE_DIR}/${page_dir}/${path}" ABSOLUTE)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${absolute}")
  if(relative MATCHES "^docs(/|$)" OR relative MATCHES "^(README.md|CHANGELOG.md|LICENSE)$")
    set(${out} "" PARENT_SCOPE)  # installed where the link expects it
  elseif(relative MATCHES "^include/(.*)$")
    file(RELATIVE_PATH moved "${qz_doc_docdir}/${page_dir}" "${qz_doc_includedir}/${CMAKE_MATCH_1}")
    if(path MATCHES "/$")
      string(APPEND moved "/")
    endif()
    set(${out} "](${moved}${anchor})" PARENT_SCOPE)
  else()
    set(${out} "TEXT" PARENT_SCOPE)  # not installed: the text alone
  endif()
endfunction()

foreach(page IN LISTS qz_doc_pages)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${page}")
  file(READ "${PROJECT_SOURCE_DIR}/${page}" rest)
  set(result "")
  # Each link in turn: [text](target) or ![text](target).
  while(rest MATCHES "(!?)\\[([^]]*)\\]\\(([^) \t\r\n]+)\\)")
    set(whole "${CMAKE_MATCH_0}")
    set(bang "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    set(target "${CMAKE_MATCH_3}")
    string(FIND "${rest}" "${whole}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(LENGTH "${whole}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    qz_doc_link("${page}" "${target}" "${text}" replacement)
    if(replacement STREQUAL "")
      string(APPEND result "${before}${whole}")
    elseif(replacement STREQUAL "TEXT")
      string(APPEND result "${before}${text}")
    else()
      string(APPEND result "${before}${bang}[${text}${replacement}")
    endif()
  endwhile()
  string(APPEND result "${rest}")
  # Written only when changed, so that a new configure reinstalls nothing.
  file(WRITE "${qz_doc_out}/${page}.new" "${result}")
  file(COPY_FILE "${qz_doc_out}/${page}.new" "${qz_doc_out}/${page}" ONLY_IF_DIFFERENT)
  file(REMOVE "${qz_doc_out}/${page}.new")
endforeach()
