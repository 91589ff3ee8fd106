// Placeholder: this family is not built yet.
#include <qzthread/sync/read_write_lock.h>
