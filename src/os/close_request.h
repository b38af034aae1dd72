#pragma once
// The Windows installer closes a running agent before it replaces or removes
// its files (a running exe is locked; removing trusted_roots.pem under a
// running agent leaves it unable to reconnect). The agent keeps a named
// auto-reset event in its session; the installer opens it, sets it, and waits
// until no agent holds it any more. Elsewhere packages replace files under a
// running program safely, and nothing listens.
#include <functional>
#include <string>

class QObject;

// Calls `on_close` on the calling (main) thread's event loop whenever a close
// is requested, for as long as `owner` lives. False with *error when the
// event cannot be had (the agent then runs without it).
bool watch_close_requests(QObject* owner, std::function<void()> on_close, std::string* error);

// Windows, Qt-free: creates the close event (its HANDLE), or answers null with
// *error. A name that already exists is refused: an event someone else made
// may be set already (every agent would quit at start) and is not what the
// installer sets; an object of another kind makes the installer's open fail.
void* create_close_event(std::string* error);
