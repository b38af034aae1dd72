#include "os/memory.h"

#include <windows.h>

void release_free_memory()
{
    // Coalesces the free blocks of the process heap (the C runtime's heap),
    // so the heap can decommit what it no longer needs.
    HeapCompact(GetProcessHeap(), 0);
}
