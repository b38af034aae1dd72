#include "os/registry.h"

Registry& current_registry()
{
    Registry* r = ScopedRegistry::active();
    return r ? *r : platform_registry();
}
