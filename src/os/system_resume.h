#pragma once
// The system telling the agent that it resumed from sleep: a connection that
// was open before the sleep is most likely dead (the server dropped it, the
// Wi-Fi changed), and waiting for the next ping to find out costs a packer
// up to a minute of labels. Windows sends WM_POWERBROADCAST to top-level
// windows; elsewhere nothing listens (the link checks find a dead link within
// their bound anyway).
#include <functional>

class QObject;

// Calls `on_resume` on the calling (main) thread's event loop whenever the
// system resumes, for as long as `owner` lives. False when nothing can listen.
bool watch_system_resume(QObject* owner, std::function<void()> on_resume);
