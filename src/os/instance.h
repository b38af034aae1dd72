#pragma once
// One agent per user, on Windows across the user's sessions. Two agents would
// hold two connections with the same token (doubled labels, or a server
// dropping one for the other) and, on Windows, two appending writers cut each
// other's records in agent.log. The
// first start holds the claim until its process ends; a later start finds it
// taken before it opens anything. Qt-free.
#include <string>

enum class InstanceClaim {
    claimed,          // this process is the user's agent
    already_running,  // another agent holds the claim
    unavailable,      // the claim cannot be made (*error says why); run anyway
};

// Windows: the mutex "Global\ZelvikAgent.Instance.{user's SID}", owned by
// and open to that user only; a mutex of that name owned by another account
// (or an object of another kind) is unavailable, never already_running.
// Elsewhere: an exclusive lock on "zelvik-agent.lock" in config_dir (the
// folder of config.json and agent.log, which the lock protects); the file is
// opened close-on-exec, so a started opener never inherits the claim. A
// symbolic link, anything but a regular file or another user's file there
// is unavailable, with the reason in *error.
InstanceClaim claim_single_instance(const std::string& config_dir, std::string* error);
