#include "os/desktop.h"

// Printing on Windows goes to the spooler; the desktop opener is a Linux
// affair and is never started here.
bool start_detached_process(const std::string& program, const std::vector<std::string>&, std::string* error)
{
    *error = program + ": not started on Windows";
    return false;
}

int uncollected_processes()
{
    return 0;
}
