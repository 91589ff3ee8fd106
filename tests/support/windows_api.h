// Test support: the Windows API for the test helpers that ask Windows
// directly. <windows.h> defines Yield() as an empty macro, which would eat
// every later QzLightThread::Yield() in a test, so it is undone here.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef Yield
#endif
