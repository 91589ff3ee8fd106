// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Monitor: the recursive lock with Wait, Notify and NotifyAll
// on which every waiting operation of the library is built. Every light thread
// embeds one by value, so it is defined with QzLightThread itself; this header
// is the family's own entry point and brings that definition in.
#pragma once

#include <qzthread/lightthread/light_thread.h>
