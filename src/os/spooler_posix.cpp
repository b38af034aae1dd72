#include "os/spooler_sim.h"

// No print spooler outside Windows: label printing never takes the Windows
// path here unless a test puts its own spooler in place.
Spooler& platform_spooler()
{
    static SimSpooler none;
    return none;
}
