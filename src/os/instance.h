#pragma once
// One agent per user session. Two agents would hold two connections with the
// same token (doubled labels, or a server dropping one for the other) and, on
// Windows, two appending writers cut each other's records in agent.log. The
// first start holds the claim until its process ends; a later start finds it
// taken before it opens anything. Qt-free.
#include <string>

enum class InstanceClaim {
    claimed,          // this process is the agent of the session
    already_running,  // another agent holds the claim
    unavailable,      // the claim cannot be made (*error says why); run anyway
};

// Windows: the named mutex "Local\ZelvikAgent.Instance" (per session).
// Elsewhere: an exclusive lock on "zelvik-agent.lock" in config_dir (the
// folder of config.json and agent.log, which the lock protects); the file is
// opened close-on-exec, so a started opener never inherits the claim.
InstanceClaim claim_single_instance(const std::string& config_dir, std::string* error);
