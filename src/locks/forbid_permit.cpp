// Placeholder: this family is not built yet.
#include <qzthread/locks/forbid_permit.h>
