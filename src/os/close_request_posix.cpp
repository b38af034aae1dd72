#include "os/close_request.h"

bool watch_close_requests(QObject*, std::function<void()>, std::string*)
{
    return true;   // no installer asks
}
