#include "os/registry_sim.h"

// Outside Windows the autostart logic stops before it reaches the registry;
// an empty registry keeps current_registry() defined all the same.
Registry& platform_registry()
{
    static SimulatedRegistry registry;
    return registry;
}
