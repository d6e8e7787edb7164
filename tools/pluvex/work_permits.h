// How many threads may be busy with samples at once, across every file and
// channel of one run: what -j sets. A thread that waits (for the other
// channels of its file, say) gives its permit back first, so no wait can hold
// up the others.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pluvex {

class WorkPermits {
public:
    // The one set of permits of the process.
    static WorkPermits& Shared();

    void SetLimit(unsigned limit);
    unsigned Limit() const;
    void Acquire();
    void Release();

private:
    mutable std::mutex lock_;
    std::condition_variable freed_;
    unsigned limit_ = 1;
    unsigned busy_ = 0;
};

// Holds a permit for the length of a scope, or until Release.
class Permit {
public:
    Permit() { WorkPermits::Shared().Acquire(); }
    ~Permit() { Release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    void Release() {
        if (held_) WorkPermits::Shared().Release();
        held_ = false;
    }

private:
    bool held_ = true;
};

}  // namespace pluvex
