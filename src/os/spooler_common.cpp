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

bool Spooler::start_doc_job(DeviceContext dc, const std::string& doc_name, int* job, std::string* error)
{
    *job = 0;
    return start_doc(dc, doc_name, error);
}

bool Spooler::get_job_state(const std::string&, int, JobState*, std::string* error)
{
    *error = "this spooler does not name its jobs";
    return false;
}

ScopedSpooler::ScopedSpooler(Spooler* spooler)
    : _previous(g_override.exchange(spooler))
{
}

ScopedSpooler::~ScopedSpooler()
{
    g_override.store(_previous);
}
