#include "work_permits.h"

#include <algorithm>

namespace pluvex {

WorkPermits& WorkPermits::Shared() {
    static WorkPermits permits;
    return permits;
}

void WorkPermits::SetLimit(unsigned limit) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        limit_ = std::max(1u, limit);
    }
    freed_.notify_all();
}

unsigned WorkPermits::Limit() const {
    std::lock_guard<std::mutex> lock(lock_);
    return limit_;
}

void WorkPermits::Acquire() {
    std::unique_lock<std::mutex> lock(lock_);
    freed_.wait(lock, [this] { return busy_ < limit_; });
    ++busy_;
}

void WorkPermits::Release() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        --busy_;
    }
    freed_.notify_one();
}

}  // namespace pluvex
