/*
 * Picks the spooler anew on each call and gives spoolers that cannot name their jobs a fallback
 * for the two job methods.
 */
#include "os/spooler.h"

Spooler& current_spooler()
{
    Spooler* s = ScopedSpooler::active();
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
