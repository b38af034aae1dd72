#include "os/policy_source.h"

std::string policy_file_path()
{
    const PolicyFileLocation* location = ScopedPolicyFileLocation::active();
    return location ? location->path : std::string(POLICY_FILE_PATH);
}
