// SPDX-License-Identifier: Apache-2.0
// What the checked variant (qzthread_checked) does when it finds a fault, and
// the names its reports give threads. Every function here is in both
// variants, so a program calls them whichever one it runs with; in the normal
// library they do nothing but what is said of them there.
//
// A finding is one of: a broken contract (an Exit by a thread that does not
// hold the lock, a destruction while a thread waits, ...), a lock order that
// can deadlock (a cycle of "held while taking" between lock objects), a
// deadlock among threads blocked in locks, and a thread that ends holding a
// lock that knows its holder. Each report is one line that names the rule,
// the object (its address, and the name given with SetName where there is
// one), the thread (the name given here or by the system, and its id), and
// where the program made the call; a lock-order report adds a line per lock
// of the cycle, and the report of a long wait the picture of every waiting
// thread (docs/checked-build.md).
#pragma once

#include <qzthread/qzthread_export.h>

namespace qz {

// What the checked variant does on a finding:
//   Abort   write the report to stderr (or the handler below) and abort(), so
//           that a debugger or a core dump shows the call (the default);
//   Log     write each distinct finding once and go on: the program then does
//           what the normal library does on the same call;
//   Ignore  write nothing and go on.
// The environment variable QZ_CHECKED_ON_ERROR (abort, log or ignore) sets it
// when the checked variant first needs it; SetCheckedOnError sets it from the
// call on, over the variable. The report of a long wait that finds no
// deadlock is a picture, not a finding: it is written once under Abort and
// Log alike, and the program goes on.
enum class CheckedOnError { Abort, Log, Ignore };
QZTHREAD_EXPORT void SetCheckedOnError(CheckedOnError choice) noexcept;
// What the checked variant does now; Abort in the normal library, which
// checks nothing.
QZTHREAD_EXPORT CheckedOnError CurrentCheckedOnError() noexcept;

// Receives each report instead of stderr: `report` is its text, without a
// final newline, valid for the call only; `context` is what was given here.
// Called on the thread that made the finding, with none of the library's own
// locks held, so it may take locks of its own (not one that the finding is
// about: the calling thread may be stopped in the middle of taking it). A
// null handler writes to stderr again.
using CheckedReportHandler = void (*)(const char* report, void* context);
QZTHREAD_EXPORT void SetCheckedReportHandler(CheckedReportHandler handler, void* context) noexcept;

// Names the calling thread for the checked variant's reports (kept whole, up
// to 31 characters) and for the system's tools (Linux: cut to 15 characters;
// both variants). A thread that was given no name is shown by the system's
// name for it, where there is one, and its id.
QZTHREAD_EXPORT void SetThreadName(const char* name) noexcept;

}  // namespace qz
