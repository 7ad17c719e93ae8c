#pragma once

// A test peer's own connection to the session bus: it serves one object and owns a well-known name, as the
// desktop service it stands in for does. The object's calls are dispatched on the thread's default context.

#include <gio/gio.h>

#include <chrono>

namespace pellomar {

class BusPeer {
public:
    // `introspection` holds the object's one interface; `user` is handed to the vtable's callbacks. Without a
    // session bus there is no connection, and nothing is served.
    BusPeer(const char* introspection, const char* objectPath, const char* busName, const GDBusInterfaceVTable& vtable,
            gpointer user);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    GDBusConnection* connection() const { return connection_; }
    // Whether the name is owned within `limit`.
    bool waitForName(std::chrono::milliseconds limit);

private:
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    bool named_ = false;
};

} // namespace pellomar
