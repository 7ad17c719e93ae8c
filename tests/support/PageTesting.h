/*
 * Serves small pages from a StandIn and drives them in a WebKit view, turning WebKit's
 * asynchronous signals and callbacks into plain blocking calls. A test registers the pages, makes
 * a PageView, calls load and then run as often as needed. Both start an operation, pump the main
 * context until a callback sets a flag in an Outcome, and return what it recorded. They differ in
 * how long that Outcome must live: load can disconnect its handlers before returning, while a
 * script's callback may still come after run has given up.
 */
#pragma once

// A real web view on stand-in pages for the bridge's tests: loading, running page script and reading its answer.

#include "StandIn.h"
#include "MainContextWait.h"

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"
#include "base/Json.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace pellomar::pagetest {

using namespace std::chrono_literals;

// A page that can't be opened gives an empty string, not an error, so a wrong name shows up as an
// empty document.
inline std::string readPage(const std::string& name)
{
    std::ifstream in(StandIn::defaultPagesFolder() / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bridge's stand-in pages, on any stand-in.
inline void addBridgePages(StandIn& standIn)
{
    // The file is read inside the handler, so each request gets its content at that moment.
    standIn.addHandler("GET", "/bridge/frames",
                       [](const StandIn::Request&) { return StandIn::Reply::html(readPage("bridge-frames.html")); });
    standIn.addHandler("GET", "/bridge/frame",
                       [](const StandIn::Request&) { return StandIn::Reply::html(readPage("bridge-frame.html")); });
    standIn.addHandler("GET", "/bridge/blank", [](const StandIn::Request&) {
        return StandIn::Reply::html("<!doctype html><title>Blank</title><p>Blank</p>");
    });
}

// A shown web view with a content manager of its own.
class PageView {
public:
    PageView(WebKitWebContext* context)
    {
        manager = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        // The context and the content manager can be set only while the view is being constructed,
        // hence g_object_new with properties. A new widget starts with a floating reference;
        // sinking it gives this class a reference besides the window's.
        view = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager.get(), nullptr)));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.get()));
        gtk_widget_show_all(window);
    }
    // This runs before the members are released, so the view is still referenced while its window
    // is torn down.
    ~PageView() { gtk_widget_destroy(window); }
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    // Loads the URL and waits until the load has finished; false when it failed or never finished.
    bool load(const std::string& url)
    {
        struct Outcome {
            bool finished = false;
            bool failed = false;
        } outcome;
        // The handlers write to a local variable, so both must be disconnected before this method
        // returns; a later load would otherwise write into a dead stack frame.
        auto finished = g_signal_connect(view.get(), "load-changed",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Outcome* outcome) {
                                             if (event == WEBKIT_LOAD_FINISHED)
                                                 outcome->finished = true;
                                         }),
                                         &outcome);
        auto failed = g_signal_connect(view.get(), "load-failed",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char*, GError*,
                                                      Outcome* outcome) -> gboolean {
                                           outcome->failed = true;
                                           // FALSE lets WebKit go on with its own handling of the
                                           // failure.
                                           return FALSE;
                                       }),
                                       &outcome);
        webkit_web_view_load_uri(view.get(), url.c_str());
        // WebKit reports the finished state after a failed load too, so waiting for that one event
        // covers both results; the failed flag then tells them apart.
        const bool settled = pumpUntil([&] { return outcome.finished; });
        g_signal_handler_disconnect(view.get(), finished);
        g_signal_handler_disconnect(view.get(), failed);
        return settled && !outcome.failed;
    }

    // Runs the body of an async function in the page and gives {"value": its result} or
    // {"error": the message, "code": the error's code}; null when no answer came.
    Json run(const std::string& body, std::chrono::milliseconds timeout = 60s)
    {
        // With the body "return 1 + 2;" the page answers {"value":3}; a thrown Error("x") gives
        // {"error":"x","code":null}. Stringify would drop a key whose value is undefined, so a
        // marker string takes its place. The body is joined on one line with the code after it, so
        // it must not end in a line comment.
        const std::string wrapped = "try { const value = await (async () => { " + body +
                                    " })(); return JSON.stringify({value: value === undefined ? '(undefined)' : value});"
                                    " } catch (e) { return JSON.stringify({error: String(e && e.message !== undefined"
                                    " ? e.message : e), code: e && e.code !== undefined ? e.code : null}); }";
        struct Outcome {
            bool done = false;
            std::string text;
        };
        // Shared with the callback, which gets a heap-allocated pointer of its own: if the wait
        // below times out, a late answer still has a valid place to write to.
        auto outcome = std::make_shared<Outcome>();
        webkit_web_view_call_async_javascript_function(
            view.get(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over that heap-allocated pointer, so it is freed when the callback
                // returns, whichever way the script ended.
                std::unique_ptr<std::shared_ptr<Outcome>> outcome(static_cast<std::shared_ptr<Outcome>*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // The wrapper always returns a string. An error comes from outside its try block,
                // for example when a syntax error in the body keeps the whole function from
                // compiling.
                if (value && jsc_value_is_string(value)) {
                    g_autofree char* text = jsc_value_to_string(value);
                    (*outcome)->text = text;
                } else if (error) {
                    (*outcome)->text = Json{{"scriptError", error->message}}.dump();
                }
                (*outcome)->done = true;
            },
            new std::shared_ptr<Outcome>(outcome));
        // A timeout and an unparsable answer are both recorded as non-fatal test failures, and the
        // caller goes on with a default Json.
        if (!pumpUntil([&] { return outcome->done; }, timeout)) {
            ADD_FAILURE() << "no answer to " << body;
            return Json();
        }
        auto parsed = json::parse(outcome->text, 1 << 20);
        EXPECT_TRUE(parsed) << outcome->text;
        return parsed ? *parsed.value : Json();
    }

    GObjectRef<WebKitUserContentManager> manager;
    GObjectRef<WebKitWebView> view;
    GtkWidget* window = nullptr;
};

} // namespace pellomar::pagetest
