#pragma once
// Programs started and collected on POSIX systems, Qt-free: the spawn, the
// pidfd and the collection that never blocks. Who watches them on the event
// loop is src/os/opener_posix.cpp.
#include <string>
#include <vector>

struct SpawnedProcess {
    int pid = 0;
    int pidfd = -1;   // -1: a kernel without pidfds
};

// Starts `program` (looked up on PATH) with `args`, directly (no shell),
// without its parent's signal mask, descriptors or session. False with
// *error when it cannot be started (the exec's own error included).
bool spawn_detached(const std::string& program, const std::vector<std::string>& args, SpawnedProcess* out,
                    std::string* error);

// Collects the process if it has ended; true when it is gone.
bool process_collected(const SpawnedProcess& process);

// Gives back the pidfd (after collection or when giving up on it).
void close_pidfd(SpawnedProcess* process);
