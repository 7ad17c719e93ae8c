/*
 * Reads the WebKitGTK cookie store asynchronously and turns each SoupCookie into a plain
 * HttpCookie. The coroutine is suspended while the engine gathers the cookies; the engine's reply
 * completes the await, then the list is copied and freed. A read that fails with a GLib error ends
 * as an empty list.
 */
#include "platform/CookieSourceWebKit.h"

#include "base/async/AwaitAsync.h"
#include "platform/EngineHold.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace pellomar {

namespace {

HttpCookie fromSoup(SoupCookie* cookie)
{
    // A std::string must not be built from a null pointer, so a missing field becomes empty text.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    HttpCookie result;
    result.name = text(soup_cookie_get_name(cookie));
    result.value = text(soup_cookie_get_value(cookie));
    result.domain = text(soup_cookie_get_domain(cookie));
    result.path = text(soup_cookie_get_path(cookie));
    // No expiry leaves `expires` unset, which marks a session cookie. Otherwise whole seconds and
    // the fraction are added: 1,700,000,000 s and 250,000 µs give 1,700,000,000.25 s.
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
        result.expires = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)) +
                                                               std::chrono::microseconds(g_date_time_get_microsecond(expires)));
    result.httpOnly = soup_cookie_get_http_only(cookie);
    result.secure = soup_cookie_get_secure(cookie);
    return result;
}

} // namespace

// The getter only lends the cookie manager, so a reference of its own is taken on it as well.
WebKitCookieSource::WebKitCookieSource(WebKitWebsiteDataManager* dataManager)
    : dataManager_(GObjectRef<WebKitWebsiteDataManager>::retain(dataManager)),
      manager_(GObjectRef<WebKitCookieManager>::retain(webkit_website_data_manager_get_cookie_manager(dataManager)))
{
}

WebKitCookieSource::~WebKitCookieSource() = default;

Task<std::vector<HttpCookie>> WebKitCookieSource::cookies()
{
    // The engine keeps the cookie manager until its reply is over, also when this coroutine (and the source with
    // it) is gone by then; the reply holds the owner as long.
    struct Pending {
        GAsyncReadyCallback done;
        gpointer data;
        EngineHold hold;
    };
    GList* list = nullptr;
    try {
        list = co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                webkit_cookie_manager_get_all_cookies(
                    manager_.get(), cancellable,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        // Takes back the block allocated for this call, so it is freed on return;
                        // the hold is let go only after `done` has used the reply.
                        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                        pending->done(source, result, pending->data);
                        pending->hold.releaseAfterReply();
                    },
                    new Pending{done, data, EngineHold::of(dataManager_.get())});
            },
            webkit_cookie_manager_get_all_cookies_finish);
    } catch (const GLibError&) {
        co_return std::vector<HttpCookie>{}; // the store could not be read: no cookies, hence no owner
    }
    std::vector<HttpCookie> cookies;
    for (GList* item = list; item; item = item->next)
        cookies.push_back(fromSoup(static_cast<SoupCookie*>(item->data)));
    // The list and its cookies belong to the caller; fromSoup copied every string, so nothing in
    // the result points into them.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    co_return cookies;
}

} // namespace pellomar
