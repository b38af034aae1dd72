#pragma once
// The preview file and the lpstat limit chosen by the caller; the opener is
// started for real (a stub first on PATH stands in for it). Tests, the fuzzer
// and the bench put it in place with ScopedDesktop (os/desktop.h).
#include "os/desktop.h"

#include <string>
#include <utility>

class ScratchDesktop : public Desktop {
public:
    explicit ScratchDesktop(std::string preview, int lpstat_timeout = 10000)
        : preview(std::move(preview)), lpstat_timeout(lpstat_timeout)
    {
    }
    std::string preview_path() const override { return preview; }
    std::string own_preview_path() const override { return own_preview; }
    int lpstat_timeout_ms() const override { return lpstat_timeout; }

    std::string preview;
    std::string own_preview;   // empty: a path nothing can be written to
    int lpstat_timeout;
};
