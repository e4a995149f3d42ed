#pragma once

#include "platform/dispatch/DispatchSource.h"

#include <memory>

namespace wendar {

// Owns a dispatch source and makes its end safe: a source that was never resumed
// is resumed before it is cancelled, and it is cancelled at most once, also when
// the wrapper is released. Not locked: each wrapper is used from one queue only.
class SafeDispatchSource {
public:
    SafeDispatchSource(std::shared_ptr<DispatchSource> dispatchSource, bool isResumed);
    ~SafeDispatchSource();

    SafeDispatchSource(const SafeDispatchSource&) = delete;
    SafeDispatchSource& operator=(const SafeDispatchSource&) = delete;

    void resume();
    void suspend();
    void cancel();

    bool isResumed() const { return isResumed_; }
    bool isCancelled() const { return isCancelled_; }
    const std::shared_ptr<DispatchSource>& dispatchSource() const { return dispatchSource_; }

private:
    std::shared_ptr<DispatchSource> dispatchSource_;
    bool isResumed_;
    bool isCancelled_ = false;
};

} // namespace wendar
