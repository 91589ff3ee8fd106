// Placeholder: this family is not built yet.
#include <qzthread/listlib/list.h>
