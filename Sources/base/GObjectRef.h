#pragma once

#include <glib-object.h>

#include <utility>

namespace pellomar {

// Owns one strong reference to a GObject (any type derived from it) and drops it when it goes away.
// adopt() takes over a reference the caller already holds (what *_new functions return); retain() adds one;
// sink() takes ownership of a floating reference (widgets), or adds one when the object is not floating.
template <typename T>
class GObjectRef {
public:
    GObjectRef() = default;
    GObjectRef(std::nullptr_t) {}

    static GObjectRef adopt(T* object) { return GObjectRef(object); }
    static GObjectRef retain(T* object) { return GObjectRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    static GObjectRef sink(T* object) { return GObjectRef(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr); }

    GObjectRef(const GObjectRef& other) : object_(other.object_)
    {
        if (object_)
            g_object_ref(object_);
    }
    GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectRef& operator=(GObjectRef other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectRef() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Gives the reference to the caller.
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

    void reset()
    {
        if (auto* object = std::exchange(object_, nullptr))
            g_object_unref(object);
    }

    friend bool operator==(const GObjectRef& a, const GObjectRef& b) { return a.object_ == b.object_; }

private:
    explicit GObjectRef(T* object) : object_(object) {}

    T* object_ = nullptr;
};

} // namespace pellomar
