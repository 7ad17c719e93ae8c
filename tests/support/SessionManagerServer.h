#pragma once

// A session manager on the test's session bus (org.gnome.SessionManager), enough for a GTK application that
// registers with it: RegisterClient hands out a client object whose ClientPrivate signals the test sends
// (QueryEndSession, EndSession, CancelEndSession, Stop) and whose EndSessionResponse answers it records; Inhibit,
// Uninhibit and IsInhibited keep the inhibitors. It runs on a thread and main context of its own, because the
// toolkit calls it synchronously from the application's main thread. Everything here may be called from the
// test's thread.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {

class SessionManagerServer {
public:
    static constexpr guint32 inhibitLogout = 1;

    struct Client {
        std::string sender; // the client's unique bus name
        std::string appID;
        std::string startupID;
        std::string path;
        bool unregistered = false;
    };
    struct Inhibitor {
        std::string sender;
        std::string appID;
        guint32 toplevelXID = 0;
        std::string reason;
        guint32 flags = 0;
        guint32 cookie = 0;
        bool released = false;
    };
    struct Response {
        std::string sender;
        bool isOK = false;
        std::string reason;
    };
    // What reached the server, in order: "RegisterClient", "Inhibit", "Uninhibit", "EndSessionResponse(true)",
    // ..., and the signals the test sent ("> QueryEndSession").
    using Events = std::vector<std::string>;

    SessionManagerServer();
    ~SessionManagerServer();
    SessionManagerServer(const SessionManagerServer&) = delete;
    SessionManagerServer& operator=(const SessionManagerServer&) = delete;

    // Whether the server's name was acquired within the limit.
    bool waitForName(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::vector<Client> clients() const;
    std::vector<Inhibitor> inhibitors() const;
    // Inhibitors not released yet.
    std::vector<Inhibitor> activeInhibitors() const;
    std::vector<Response> responses() const;
    // Everything, or the signals and what the one bus name sent.
    Events events() const;
    Events events(const std::string& sender) const;
    // The unique bus name of the client registered under `appID`; empty when none.
    std::string clientSender(const std::string& appID) const;

    // Signals to every registered client, as a logout does: first the query, then the end (or its cancel), then
    // the stop. `flags` as the session manager sends them (0: an ordinary logout).
    void beginLogout(guint32 flags = 0);
    void endSession(guint32 flags = 0);
    void cancelEndSession();
    void stop();

private:
    void run();
    void emitToClients(const char* signal, GVariant* parameters);
    void note(std::string sender, std::string event);
    static void onManagerMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer self);
    static void onClientMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool named_ = false;
    bool failed_ = false;
    std::vector<Client> clients_;
    std::vector<Inhibitor> inhibitors_;
    std::vector<Response> responses_;
    std::vector<std::pair<std::string, std::string>> events_; // sender (none for a signal sent), event
    guint32 nextCookie_ = 1;

    // Owned by the server's thread.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusInterfaceInfo* clientInterface_ = nullptr;
    std::vector<guint> registrations_;
    std::thread thread_;
};

} // namespace pellomar
