#pragma once
// Giving freed heap memory back to the system. The allocator keeps what a
// burst of labels used at its peak; the agent runs all day, so it hands that
// back once the burst is over. Qt-free.

// Returns the free pages the allocator still holds to the system. Never fails.
void release_free_memory();
