// SPDX-License-Identifier: Apache-2.0
// Test support: the Windows API for the test helpers that ask Windows
// directly. <windows.h> defines Yield() as an empty macro, which would eat
// every later QzLightThread::Yield() in a test, so it is undone here.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#undef Yield
#endif
