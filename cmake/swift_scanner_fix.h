/* Force-included into the swift grammar's external scanner, which allocates its state with
   calloc(0, size): a zero-element block that its first read overruns. One element is asked
   for instead. */
#include <stdlib.h>
#define calloc(count, size) calloc((count) ? (count) : 1, (size))
