#include "os/close_request.h"

bool watch_close_requests(QObject*, std::function<void()>)
{
    return true;   // no installer asks
}
