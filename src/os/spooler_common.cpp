#include "os/spooler.h"

#include <atomic>

namespace {
std::atomic<Spooler*> g_override{nullptr};
}

Spooler& current_spooler()
{
    Spooler* s = g_override.load();
    return s ? *s : platform_spooler();
}

void set_spooler_override(Spooler* spooler)
{
    g_override.store(spooler);
}
