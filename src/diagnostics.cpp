// SPDX-License-Identifier: Apache-2.0
// The calls of qzthread/checked.h: what the checked variant does on a
// finding, and the names its reports give threads. In every variant; the
// normal library, which checks nothing, keeps nothing of them.
#include <qzthread/checked.h>

#include "checked/contract.h"
#include "platform/platform.h"

namespace qz {

void SetCheckedOnError(CheckedOnError choice) noexcept {
  QZ_CHECKED_ONLY(checked::SetOnError(choice));
  static_cast<void>(choice);
}

CheckedOnError CurrentCheckedOnError() noexcept {
#if defined(QZ_CHECKED)
  return checked::OnError();
#else
  return CheckedOnError::Abort;
#endif
}

void SetCheckedReportHandler(CheckedReportHandler handler, void* context) noexcept {
  QZ_CHECKED_ONLY(checked::SetReportHandler(handler, context));
  static_cast<void>(handler);
  static_cast<void>(context);
}

void SetThreadName(const char* name) noexcept {
  if (name == nullptr) name = "";
  platform::SetCurrentThreadName(name);
  QZ_CHECKED_ONLY(checked::NameCaller(name));
}

}  // namespace qz
