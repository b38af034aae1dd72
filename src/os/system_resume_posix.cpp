/*
 * Refuses every watch: on_resume is dropped and never called.
 */
#include "os/system_resume.h"

bool watch_system_resume(QObject* /*owner*/, std::function<void()> /*on_resume*/)
{
    return false;
}
