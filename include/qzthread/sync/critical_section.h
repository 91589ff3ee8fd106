// SPDX-License-Identifier: Apache-2.0
// QzLightThread::CriticalSection and QzLightThread::Synchronize: the recursive
// lock and its scope guard. Every light thread embeds a Monitor, which derives
// from CriticalSection, so both are defined with QzLightThread itself; this
// header is the family's own entry point and brings that definition in.
#pragma once

#include <qzthread/lightthread/light_thread.h>
