/*
 * Mirrors one source's state so that resume and suspend never nest, and ends the source by
 * resuming it if needed and then cancelling it once.
 */
#include "platform/dispatch/SafeDispatchSource.h"

namespace wendar {

SafeDispatchSource::SafeDispatchSource(std::shared_ptr<DispatchSource> dispatchSource, bool isResumed)
    : dispatchSource_(std::move(dispatchSource)), isResumed_(isResumed) {}

SafeDispatchSource::~SafeDispatchSource() { cancel(); }

void SafeDispatchSource::resume() {
    if (!isResumed_) {
        dispatchSource_->resume();
        isResumed_ = true;
    }
}

void SafeDispatchSource::suspend() {
    if (isResumed_) {
        dispatchSource_->suspend();
        isResumed_ = false;
    }
}

void SafeDispatchSource::cancel() {
    if (isCancelled_) {
        return;
    }
    // Releasing a suspended, never-cancelled source aborts, so it is resumed first.
    if (!isResumed_) {
        dispatchSource_->resume();
        isResumed_ = true;
    }
    dispatchSource_->cancel();
    isCancelled_ = true;
}

} // namespace wendar
