// SPDX-License-Identifier: Apache-2.0
// What the loaded library says about itself: its version and its variant.
#include <qzthread/version.h>

namespace qz {

LibraryVariant RunningVariant() noexcept {
#if defined(QZ_CHECKED)
  return LibraryVariant::Checked;
#else
  return LibraryVariant::Normal;
#endif
}

const char* RunningVersion() noexcept { return QZTHREAD_VERSION_STRING; }

}  // namespace qz
