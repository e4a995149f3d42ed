#pragma once

// A process-wide object that is made on first use and never destroyed, so that
// code running during exit (other threads, atexit handlers) never meets it half
// torn down.
//
//   static NeverDestroyed<Logger> logger;   // inside a function
//   return logger.get();

#include <new>
#include <utility>

namespace wendar {

template <typename T> class NeverDestroyed {
public:
    template <typename... Args> explicit NeverDestroyed(Args&&... args)
    {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace wendar
