#include "os/policy_source.h"

// Windows keeps the administrator's settings in the registry's policy key.
PolicyFileStatus read_policy_file(const std::string&, std::string*, std::string*)
{
    return PolicyFileStatus::missing;
}
