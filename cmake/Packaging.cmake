# Packages made by CPack from an installed build: `cpack -G DEB` and
# `cpack -G TGZ` in the build directory (or the `package` workflow preset).
# The Debian packages are two: the library with its headers, CMake package,
# pkg-config file and README, and the checked variant, which needs the first.
# The archive holds both.

set(CPACK_PACKAGE_NAME qzthread)
set(CPACK_PACKAGE_VENDOR "qzthread")
set(CPACK_PACKAGE_CONTACT "qzthread developers <qzthread@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_INSTALL_DIRECTORY qzthread)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES OFF)
set(CPACK_GENERATOR "DEB;TGZ")

set(CPACK_COMPONENTS_ALL library checked)
set(CPACK_COMPONENT_LIBRARY_DISPLAY_NAME "qzthread")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "${PROJECT_DESCRIPTION}")
set(CPACK_COMPONENT_CHECKED_DISPLAY_NAME "qzthread, checked variant")
set(CPACK_COMPONENT_CHECKED_DESCRIPTION
  "The qzthread library with its usage rules checked: a program that breaks one is stopped with a message naming it")
set(CPACK_COMPONENT_CHECKED_DEPENDS library)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqzthread-dev)
set(CPACK_DEBIAN_CHECKED_PACKAGE_NAME libqzthread-checked-dev)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

include(CPack)
