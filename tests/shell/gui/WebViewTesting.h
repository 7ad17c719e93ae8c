#pragma once

// Helpers of the GUI tests that drive real web views: pumping the main context, waiting for loads, running
// script in a page, clicking in it as a user does.

#include "StandIn.h"
#include "support/MainContextWait.h"

#include "base/GObjectRef.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <glibmm/main.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace pellomar::webtesting {

using namespace std::chrono_literals;

inline constexpr auto loadTimeout = 60s;

// An application id of its own for every application a test makes: an earlier one in this process may still
// hold its path on the session bus.
inline std::string testApplicationID()
{
    static int made = 0;
    return "app.pellomar.mac.tests.p" + std::to_string(getpid()) + "_" + std::to_string(++made);
}

// Runs the application and takes the steps in turn, polling each until it answers true; the last one is
// expected to end the run. Says how many steps were taken before the run ended or the time ran out.
inline size_t runSteps(const Glib::RefPtr<Gtk::Application>& application, std::vector<std::function<bool()>> steps,
                       std::chrono::milliseconds limit = loadTimeout)
{
    size_t taken = 0;
    auto poll = Glib::signal_timeout().connect(
        [&] {
            if (taken < steps.size() && steps[taken]())
                ++taken;
            return true;
        },
        20);
    auto guard = Glib::signal_timeout().connect(
        [&] {
            ADD_FAILURE() << "timed out at step " << taken + 1;
            application->quit();
            return false;
        },
        limit.count());
    EXPECT_EQ(application->run(), 0);
    poll.disconnect();
    guard.disconnect();
    return taken;
}

struct WebProcessState {
    char state = 0;
    unsigned long long cpuTicks = 0; // user and system time
};

// The web processes this process started, by pid: their state and CPU time so far.
inline std::map<pid_t, WebProcessState> webProcesses()
{
    std::map<pid_t, WebProcessState> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        // pid (comm) state ppid ... utime(14) stime(15)
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        if (line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0)
            continue;
        std::istringstream rest(line.substr(close + 2));
        WebProcessState process;
        pid_t parent = 0;
        rest >> process.state >> parent;
        std::string skipped;
        for (int field = 5; field < 14; ++field)
            rest >> skipped;
        unsigned long long user = 0, system = 0;
        rest >> user >> system;
        process.cpuTicks = user + system;
        if (parent == ::getpid())
            found[std::stoi(name)] = process;
    }
    return found;
}

// Waits a while inside a step, so that something that should not happen has time to happen.
inline std::function<bool()> after(std::chrono::milliseconds delay, std::function<void()> action)
{
    auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [=] {
        auto now = std::chrono::steady_clock::now();
        if (!*start)
            *start = now;
        if (now - **start < delay)
            return false;
        action();
        return true;
    };
}

// What one web view reported about its main-frame loads: each way a load ended, in order.
class LoadWatcher {
public:
    explicit LoadWatcher(WebKitWebView* view) : view_(GObjectRef<WebKitWebView>::retain(view))
    {
        ids_[0] = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event,
                                                                       LoadWatcher* self) {
                                       if (event != WEBKIT_LOAD_FINISHED)
                                           return;
                                       self->finishedURIs.emplace_back(webkit_web_view_get_uri(view));
                                       self->events.push_back("finished " + self->finishedURIs.back());
                                   }),
                                   this);
        ids_[1] = g_signal_connect(view, "load-failed-with-tls-errors",
                                   G_CALLBACK(+[](WebKitWebView*, const char* uri, GTlsCertificate*,
                                                  GTlsCertificateFlags errors, LoadWatcher* self) {
                                       self->tlsFailedURIs.emplace_back(uri);
                                       self->events.push_back("TLS failure " + std::string(uri) + " (certificate flags "
                                                              + std::to_string(errors) + ")");
                                       return FALSE;
                                   }),
                                   this);
        // Also after a TLS failure, with the same error, which the view then reports as a failed load.
        ids_[2] = g_signal_connect(view, "load-failed",
                                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                                  LoadWatcher* self) {
                                       self->failedURIs.emplace_back(uri);
                                       self->failures.push_back(error ? std::string(g_quark_to_string(error->domain)) + " "
                                                                            + std::to_string(error->code) + ": "
                                                                            + error->message
                                                                      : std::string("no error"));
                                       self->events.push_back("failure " + std::string(uri) + ": " + self->failures.back());
                                       return FALSE;
                                   }),
                                   this);
        ids_[3] = g_signal_connect(view, "web-process-terminated",
                                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                  LoadWatcher* self) {
                                       self->terminated = true;
                                       self->events.push_back("web process ended (reason " + std::to_string(reason) + ")");
                                   }),
                                   this);
    }
    ~LoadWatcher()
    {
        for (auto id : ids_)
            if (g_signal_handler_is_connected(view_.get(), id))
                g_signal_handler_disconnect(view_.get(), id);
    }

    bool settled() const { return !finishedURIs.empty() || !tlsFailedURIs.empty() || !failedURIs.empty(); }
    // The load has ended: a failed load finishes too, after its failure.
    bool ended() const { return !finishedURIs.empty() || terminated; }
    // Every way a load ended so far, for a failure message.
    std::string described() const
    {
        std::string text;
        for (const std::string& event : events)
            text += (text.empty() ? "" : "; ") + event;
        return text.empty() ? "nothing yet" : text;
    }

    std::vector<std::string> finishedURIs;
    std::vector<std::string> tlsFailedURIs;
    std::vector<std::string> failedURIs;
    std::vector<std::string> failures; // each failed load's error
    bool terminated = false;
    std::vector<std::string> events;

private:
    GObjectRef<WebKitWebView> view_;
    gulong ids_[4] = {};
};

inline std::optional<std::string> evaluateString(WebKitWebView* view, const std::string& script)
{
    struct Outcome {
        bool done = false;
        std::optional<std::string> value;
    };
    // Shared with the callback, which may still come after a timed-out wait.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> outcome(static_cast<std::shared_ptr<Outcome>*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value && jsc_value_is_string(value)) {
                g_autofree char* text = jsc_value_to_string(value);
                (*outcome)->value = text;
            }
            (*outcome)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    EXPECT_TRUE(pumpUntil([&] { return outcome->done; })) << "no answer to " << script;
    return outcome->value;
}

inline std::vector<StandIn::Request> requestsFor(const StandIn& standIn, const std::string& path)
{
    std::vector<StandIn::Request> found;
    for (auto& request : standIn.requests())
        if (request.path == path)
            found.push_back(request);
    return found;
}


// Clicks the middle of the element with that id with the first button, as the pointer does, holding the
// modifiers. False when the page has no such element.
// Simulated pointer events are core X events, which GDK only reads with its core device manager; set before
// GTK starts, for every test of the program.
inline const bool coreDeviceEvents = g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);

inline bool clickElement(WebKitWebView* view, const std::string& id, unsigned modifiers = 0)
{
    auto where = evaluateString(view, "(function () { const e = document.getElementById('" + id + "');"
                                      " if (!e) return null; const r = e.getBoundingClientRect();"
                                      " return Math.round(r.left + Math.min(r.width / 2, 20)) + ',' +"
                                      " Math.round(r.top + r.height / 2); })()");
    if (!where)
        return false;
    const auto comma = where->find(',');
    const int x = std::stoi(where->substr(0, comma));
    const int y = std::stoi(where->substr(comma + 1));
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    int originX = 0, originY = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), gtk_widget_get_toplevel(GTK_WIDGET(view)), 0, 0, &originX,
                                     &originY);
    if (gdk_window_get_window_type(window) != GDK_WINDOW_TOPLEVEL)
        originX = originY = 0;
    const auto state = static_cast<GdkModifierType>(modifiers);
    gdk_test_simulate_button(window, originX + x, originY + y, 1, state, GDK_BUTTON_PRESS);
    gdk_test_simulate_button(window, originX + x, originY + y, 1, state, GDK_BUTTON_RELEASE);
    return true;
}

inline std::string currentURI(WebKitWebView* view)
{
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

} // namespace pellomar::webtesting
