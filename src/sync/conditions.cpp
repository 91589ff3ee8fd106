// Placeholder: this family is not built yet.
#include <qzthread/sync/conditions.h>
