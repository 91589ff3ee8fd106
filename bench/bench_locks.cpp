// Placeholder: rows of this family come with the family.
#include "harness.h"
