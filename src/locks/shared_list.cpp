// Placeholder: this family is not built yet.
#include <qzthread/locks/shared_list.h>
