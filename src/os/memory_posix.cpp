#include "os/memory.h"

#include <malloc.h>

void release_free_memory()
{
#ifdef __GLIBC__
    // Unlike the allocator's own trimming (only the top of each heap), this
    // also gives back free pages in the middle of every arena.
    malloc_trim(0);
#endif
}
