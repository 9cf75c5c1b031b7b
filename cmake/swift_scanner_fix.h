/* Force-included into the swift grammar's external scanner (after scanner_alloc.h), which
   allocates its state with calloc(0, size): a zero-element block that its first read overruns.
   One element is asked for instead. */
#include <stdlib.h>
#undef calloc
#define calloc(count, size) ts_current_calloc((count) ? (count) : 1, (size))
