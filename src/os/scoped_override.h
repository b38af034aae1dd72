#pragma once

#include <atomic>

// Puts a stand-in in place of a process-wide service while alive (nullptr:
// the service's own), then puts back whatever was in place before, so scopes
// nest and a test that ends early leaves no stand-in behind. The slot is
// reachable only through this type: there is no plain setter to forget.
template <typename Service>
class ScopedOverride {
public:
    explicit ScopedOverride(Service* stand_in)
        : _previous(_slot().exchange(stand_in))
    {
    }
    ~ScopedOverride() { _slot().store(_previous); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

    // The stand-in in place, or nullptr for the service's own.
    static Service* active() { return _slot().load(); }

private:
    static std::atomic<Service*>& _slot()
    {
        static std::atomic<Service*> slot{nullptr};
        return slot;
    }

    Service* _previous;
};
