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

ScopedRegistry::ScopedRegistry(Registry* registry)
    : _previous(g_override.exchange(registry))
{
}

ScopedRegistry::~ScopedRegistry()
{
    g_override.store(_previous);
}
