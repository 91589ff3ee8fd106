# SPDX-License-Identifier: Apache-2.0
# Installation: the headers, the library and its checked variant, a
# relocatable CMake package and pkg-config files. A shared and a static build
# install side by side into one prefix: each kind writes its own targets file
# (QzThreadTargets-shared.cmake, QzThreadTargets-static.cmake) and
# QzThreadConfig.cmake loads the one the user asks for.

get_target_property(qz_kind qzthread TYPE)
if(qz_kind STREQUAL "STATIC_LIBRARY")
  set(qz_kind static)
else()
  set(qz_kind shared)
endif()

# The components, as the Debian packages split them (cmake/Packaging.cmake):
# runtime and checked_runtime hold the shared libraries alone (the files a
# program loads, named by their soname and full version); library and checked
# everything a build needs (headers, the name links libqzthread.so, a static
# library, the CMake package, pkg-config files, the documentation).
install(TARGETS qzthread EXPORT QzThreadTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/qzthread"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)
install(FILES
  "${PROJECT_BINARY_DIR}/include/qzthread/qzthread_export.h"
  "${PROJECT_BINARY_DIR}/include/qzthread/version.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzthread COMPONENT library)

set(QZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QzThread)
install(EXPORT QzThreadTargets
  FILE QzThreadTargets-${qz_kind}.cmake
  NAMESPACE QzThread::
  DESTINATION ${QZ_CMAKE_DIR} COMPONENT library)
if(TARGET qzthread_checked)
  install(TARGETS qzthread_checked EXPORT QzThreadCheckedTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT checked_runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT checked_runtime
      NAMELINK_COMPONENT checked
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT checked
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT QzThreadCheckedTargets
    FILE QzThreadCheckedTargets-${qz_kind}.cmake
    NAMESPACE QzThread::
    DESTINATION ${QZ_CMAKE_DIR} COMPONENT checked)
endif()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/QzThreadConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/QzThreadConfig.cmake"
  INSTALL_DESTINATION ${QZ_CMAKE_DIR})
# While the major version is 0, a minor version may change the interface, so
# only the same minor version is accepted; from 1.0 on, the same major one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(qz_compatibility SameMinorVersion)
else()
  set(qz_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/QzThreadConfigVersion.cmake"
  COMPATIBILITY ${qz_compatibility})
install(FILES
  "${PROJECT_BINARY_DIR}/QzThreadConfig.cmake"
  "${PROJECT_BINARY_DIR}/QzThreadConfigVersion.cmake"
  DESTINATION ${QZ_CMAKE_DIR} COMPONENT library)

# pkg-config: qzthread.pc and qzthread_checked.pc, the same for both kinds
# (-lqzthread finds the shared library first; `pkg-config --static` adds what
# a static link needs). The prefix is found from the file's own place, so
# the installed tree can be moved.
file(RELATIVE_PATH qz_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" qz_pc_to_prefix "${qz_pc_to_prefix}")
function(qz_install_pkg_config target component description)
  set(QZ_PC_NAME ${target})
  set(QZ_PC_DESCRIPTION "${description}")
  set(QZ_PC_PREFIX "\${pcfiledir}/${qz_pc_to_prefix}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/qzthread.pc.in"
    "${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${target}.pc"
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()
qz_install_pkg_config(qzthread library "${PROJECT_DESCRIPTION}")
if(TARGET qzthread_checked)
  qz_install_pkg_config(qzthread_checked checked
    "${PROJECT_DESCRIPTION} (checked variant: stops a program that misuses it)")
endif()

# The documentation under share/doc/qzthread: the README, the changelog, the
# licence and docs/, with their links made to work there (InstalledDocs.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/InstalledDocs.cmake)
install(DIRECTORY "${PROJECT_BINARY_DIR}/installed-docs/"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT library)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT library)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/bench"
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT library
  FILES_MATCHING PATTERN "*.png")
