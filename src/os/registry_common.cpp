#include "os/registry.h"

#include <atomic>

namespace {
std::atomic<Registry*> g_override{nullptr};
}

Registry& current_registry()
{
    Registry* r = g_override.load();
    return r ? *r : platform_registry();
}

void set_registry_override(Registry* registry)
{
    g_override.store(registry);
}
