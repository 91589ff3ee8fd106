# SPDX-License-Identifier: Apache-2.0
# Packages made by CPack from an installed build: `cpack -G DEB` and
# `cpack -G TGZ` in the build directory (or the `package` workflow preset).
# The Debian packages are split as Debian splits a library:
#   libqzthread0.1           the shared library alone (named by its soname)
#   libqzthread-dev          headers, the name link, CMake package, pkg-config
#                            file and the documentation; needs the first
#   libqzthread-checked0.1   the checked variant's shared library
#   libqzthread-checked-dev  its name link, CMake targets and pkg-config file
# Each carries the licence as its copyright file and a Debian changelog
# (packaging/debian/). The archive holds the whole installed tree.

set(CPACK_PACKAGE_NAME qzthread)
set(CPACK_PACKAGE_VENDOR "qzthread")
# The project has no mail host of its own; the reserved .invalid domain says
# so (docs/packaging.md).
set(CPACK_PACKAGE_CONTACT "qzthread developers <qzthread@qzthread.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_INSTALL_DIRECTORY qzthread)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
# Installed libraries keep no symbol table or debug information (Debian's
# rule for a binary package); the dynamic symbols stay.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;TGZ")

get_target_property(qz_packaged_kind qzthread TYPE)
set(CPACK_COMPONENTS_ALL library)
if(qz_packaged_kind STREQUAL "SHARED_LIBRARY")
  list(PREPEND CPACK_COMPONENTS_ALL runtime)
endif()
if(TARGET qzthread_checked)
  if(qz_packaged_kind STREQUAL "SHARED_LIBRARY")
    list(APPEND CPACK_COMPONENTS_ALL checked_runtime)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL checked)
endif()
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "qzthread, shared library")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}")
set(CPACK_COMPONENT_LIBRARY_DISPLAY_NAME "qzthread, development files")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "${PROJECT_DESCRIPTION}")
set(CPACK_COMPONENT_CHECKED_RUNTIME_DISPLAY_NAME "qzthread, checked variant's shared library")
set(CPACK_COMPONENT_CHECKED_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}, checked variant")
set(CPACK_COMPONENT_CHECKED_DISPLAY_NAME "qzthread, checked variant's development files")
set(CPACK_COMPONENT_CHECKED_DESCRIPTION "${PROJECT_DESCRIPTION}, checked variant")
if(qz_packaged_kind STREQUAL "SHARED_LIBRARY")
  set(CPACK_COMPONENT_LIBRARY_DEPENDS runtime)
  set(CPACK_COMPONENT_CHECKED_DEPENDS library checked_runtime)
else()
  set(CPACK_COMPONENT_CHECKED_DEPENDS library)
endif()

# Debian: the package names, sections and descriptions (the first line is the
# synopsis; CPack indents the rest and marks its empty lines).
set(qz_runtime_package libqzthread${QZ_SOVERSION})
set(qz_checked_runtime_package libqzthread-checked${QZ_SOVERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qz_runtime_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqzthread-dev)
set(CPACK_DEBIAN_CHECKED_RUNTIME_PACKAGE_NAME ${qz_checked_runtime_package})
set(CPACK_DEBIAN_CHECKED_PACKAGE_NAME libqzthread-checked-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CHECKED_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CHECKED_PACKAGE_SECTION libdevel)
string(CONCAT qz_about
  "qzthread is a C++20 threading and synchronisation library: light threads,\n"
  "a recursive monitor whose waiters sleep on their own wake semaphore, and\n"
  "on it a counting semaphore, a lock, a read-write lock and conditions;\n"
  "Forbid/Permit locks, a lockable intrusive list, thread nodes and a thread\n"
  "manager.\n\n")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "C++ threads, monitors and locks (shared library)\n" "${qz_about}"
  "This package holds the shared library.")
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "C++ threads, monitors and locks (development files)\n" "${qz_about}"
  "This package holds the headers, the CMake package, the pkg-config file\n"
  "and the documentation.")
string(CONCAT CPACK_DEBIAN_CHECKED_RUNTIME_DESCRIPTION
  "C++ threads, monitors and locks (checked variant, shared library)\n" "${qz_about}"
  "This package holds the checked variant's shared library: the same\n"
  "library with its usage rules checked, stopping a program that breaks one\n"
  "with a message that names it.")
string(CONCAT CPACK_DEBIAN_CHECKED_DESCRIPTION
  "C++ threads, monitors and locks (checked variant, development files)\n"
  "${qz_about}"
  "This package holds what a build needs to link the checked variant: its\n"
  "name link, CMake targets and pkg-config file.")
# The shared libraries' dependencies come from dpkg-shlibdeps; they declare
# their own shlibs (and with them the ldconfig trigger).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CHECKED_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger (Debian's way to refresh the loader's cache); CPack's
# generator also writes a postinst and postrm that call ldconfig, a warning
# of lintian's (docs/packaging.md).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_CHECKED_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_CHECKED_RUNTIME_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

# Each Debian package's copyright and changelog, in /usr/share/doc/<package>:
# installed only by a component's own install (EXCLUDE_FROM_ALL), as CPack's
# Debian generator makes it, not by a plain `cmake --install` nor into the
# archive.
if(NOT WIN32)
  find_program(QZ_GZIP gzip)
  if(QZ_GZIP)
    set(qz_debian "${PROJECT_BINARY_DIR}/debian")
    configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${qz_debian}/changelog"
      COPYONLY)
    # Debian wants it compressed at the highest level without a time stamp.
    execute_process(COMMAND "${QZ_GZIP}" -9nf "${qz_debian}/changelog" COMMAND_ERROR_IS_FATAL ANY)
    foreach(qz_pair IN ITEMS "runtime;${qz_runtime_package}" "library;libqzthread-dev"
                             "checked_runtime;${qz_checked_runtime_package}"
                             "checked;libqzthread-checked-dev")
      list(GET qz_pair 0 qz_component)
      list(GET qz_pair 1 qz_package)
      if(qz_component IN_LIST CPACK_COMPONENTS_ALL)
        install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
                      "${qz_debian}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qz_package}
          COMPONENT ${qz_component} EXCLUDE_FROM_ALL)
      endif()
    endforeach()
  endif()
endif()

include(CPack)
