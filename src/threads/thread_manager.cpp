// Placeholder: this family is not built yet.
#include <qzthread/threads/thread_manager.h>
