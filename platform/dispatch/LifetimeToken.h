#pragma once

// Tells a callback that outlives its owner whether the owner is still there.
// The owner holds the token; callbacks hold watches. Main-thread use only.
//
//   someAsyncCall([this, watch = lifetime_.watch()] { if (!watch) return; ... });

#include <memory>
#include <utility>

namespace wendar::dispatch {

class LifetimeToken {
public:
    class Watch {
    public:
        Watch() = default;
        bool alive() const { return !token_.expired(); }
        explicit operator bool() const { return alive(); }

    private:
        friend class LifetimeToken;
        explicit Watch(std::weak_ptr<const char> token) : token_(std::move(token)) {}
        std::weak_ptr<const char> token_;
    };

    LifetimeToken() = default;
    // A copy would be a second lifetime that its watches do not follow.
    LifetimeToken(const LifetimeToken&) = delete;
    LifetimeToken& operator=(const LifetimeToken&) = delete;

    Watch watch() const { return Watch(token_); }

    // Ends every watch handed out so far, as the owner's going would.
    void renew() { token_ = std::make_shared<const char>(0); }

    // A callable that runs f only while the owner lives.
    template <typename F> auto guard(F f) const
    {
        return [watch = watch(), f = std::move(f)](auto&&... args) mutable {
            if (watch)
                f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>(0);
};

} // namespace wendar::dispatch
