#pragma once
// What label printing needs from the Linux desktop, behind an interface like
// the registry and the spooler: where the preview file goes, how long "lpstat"
// may take, and starting the opener without waiting for it. Tests, the fuzzer
// and the bench put a ScratchDesktop (tests/doubles) in place, so printing
// itself carries no test switches. Qt-free interface.
#include "os/scoped_override.h"
#include <string>
#include <vector>

class Desktop {
public:
    virtual ~Desktop() = default;
    // The Linux preview file, "/tmp/last_sticker.png".
    virtual std::string preview_path() const;
    // Where the preview goes when that path holds another user's file (a
    // shared PC): a folder of this user's own, the session's runtime folder
    // ($XDG_RUNTIME_DIR), else ~/.cache/zelvik-agent.
    virtual std::string own_preview_path() const;
    // How long the printer list waits for "lpstat -a" before giving up on it.
    virtual int lpstat_timeout_ms() const;
    // Starts `program` (looked up on PATH) with `args`, directly (no shell),
    // without waiting for it; the finished process is collected later without
    // blocking the caller. False with *error when it cannot be started (not
    // found, not executable, the exec itself failed).
    virtual bool start_detached(const std::string& program, const std::vector<std::string>& args, std::string* error);
};

// The desktop the logic uses: the override when set, else the platform's.
Desktop& current_desktop();
using ScopedDesktop = ScopedOverride<Desktop>;

// The platform's process start behind Desktop::start_detached (posix_spawn on
// POSIX systems; the Windows build never starts the opener and refuses).
bool start_detached_process(const std::string& program, const std::vector<std::string>& args, std::string* error);
// Started processes not yet collected (still running, or finished and waiting
// for the event loop to collect them).
int uncollected_processes();
