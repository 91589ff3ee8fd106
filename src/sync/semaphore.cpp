// Placeholder: this family is not built yet.
#include <qzthread/sync/semaphore.h>
