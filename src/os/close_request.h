#pragma once
// The Windows installer closes a running agent before it replaces or removes
// its files (a running exe is locked; removing trusted_roots.pem under a
// running agent leaves it unable to reconnect). The agent keeps a named
// auto-reset event in its session; the installer opens it, sets it, and waits
// until no agent holds it any more. Elsewhere packages replace files under a
// running program safely, and nothing listens.
#include <functional>

class QObject;

// Calls `on_close` on the calling (main) thread's event loop whenever a close
// is requested, for as long as `owner` lives. False when the event cannot be
// created (the agent then runs without it).
bool watch_close_requests(QObject* owner, std::function<void()> on_close);
