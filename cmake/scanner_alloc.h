/* Force-included into every grammar's external scanner. Scanners allocate with the C library
   directly or through the runtime's macros, which call it too unless told otherwise: both are
   sent to the runtime's allocator instead, as the runtime's own blocks are. A scanner's memory
   then comes from the parsing thread's tree arena, and a request that the system cannot meet is
   served from the thread's reserve and stops the parse, where the C library would hand the
   scanner a null block that it reads through. */
#ifndef VORN_SCANNER_ALLOC_H
#define VORN_SCANNER_ALLOC_H
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TREE_SITTER_REUSE_ALLOCATOR
#define TREE_SITTER_REUSE_ALLOCATOR
#endif
extern void *(*ts_current_malloc)(size_t size);
extern void *(*ts_current_calloc)(size_t count, size_t size);
extern void *(*ts_current_realloc)(void *ptr, size_t size);
extern void (*ts_current_free)(void *ptr);

#define malloc(size) ts_current_malloc(size)
#define calloc(count, size) ts_current_calloc((count), (size))
#define realloc(ptr, size) ts_current_realloc((ptr), (size))
#define free(ptr) ts_current_free(ptr)
#endif
