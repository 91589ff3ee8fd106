// Placeholder: this family is not built yet.
#include <qzthread/threads/thread.h>
