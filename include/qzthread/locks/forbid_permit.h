// Placeholder: this family is not built yet.
#pragma once

#include <qzthread/lightthread/light_thread.h>
