// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// QZ_TEST_HOOK marks what the tests reach inside the library (the fault seam,
// the partner registry). The library a program installs keeps it hidden; the
// build the tests link (qzthread_testing, which defines QZ_EXPORT_TEST_HOOKS
// for itself and for its users) exports it.
#pragma once

#include <qzthread/qzthread_export.h>

#if defined(QZ_EXPORT_TEST_HOOKS)
#define QZ_TEST_HOOK QZTHREAD_EXPORT
#else
#define QZ_TEST_HOOK QZTHREAD_NO_EXPORT
#endif
