#pragma once

// An owning reference to a GObject: the reference is dropped when the holder
// goes. Floating references (fresh widgets, closures) are sunk on adoption so
// that the holder, not the first container, owns the object.

#include <glib-object.h>

#include <utility>

namespace wendar::ui {

template <typename T> class ObjectPtr {
public:
    ObjectPtr() = default;
    ObjectPtr(std::nullptr_t) {}

    // Takes over a reference the caller owns; a floating one becomes full.
    static ObjectPtr adopt(T* object)
    {
        ObjectPtr holder;
        if (object) {
            if (g_object_is_floating(object))
                g_object_ref_sink(object);
            holder.object_ = object;
        }
        return holder;
    }

    // Adds a reference of its own to an object somebody else owns.
    static ObjectPtr retain(T* object)
    {
        ObjectPtr holder;
        if (object)
            holder.object_ = static_cast<T*>(g_object_ref_sink(object));
        return holder;
    }

    ObjectPtr(const ObjectPtr& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    ObjectPtr(ObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectPtr& operator=(ObjectPtr other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectPtr() { reset(); }

    void reset()
    {
        if (auto* object = std::exchange(object_, nullptr))
            g_object_unref(object);
    }

    // Hands the reference to the caller.
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    friend bool operator==(const ObjectPtr& a, const ObjectPtr& b) { return a.object_ == b.object_; }

private:
    T* object_ = nullptr;
};

} // namespace wendar::ui
