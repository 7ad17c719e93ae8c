#pragma once

// Where the Minutes client reads the web view's cookies: every HTTP cookie of the persistent website data
// store, as the web view itself would send them. The access gateway's authorization cookie among them names
// the signed-in user; its value is a credential, so nothing here or in its users writes a value to the log.

#include "base/async/Task.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

struct HttpCookie {
    std::string name;
    std::string value;
    std::string domain; // the host for a host-only cookie, "." + domain for a domain cookie
    std::string path;   // empty counts as "/"
    std::optional<std::chrono::system_clock::time_point> expires; // none: a cookie of the browsing session
    bool httpOnly = false;
    bool secure = false;

    friend bool operator==(const HttpCookie&, const HttpCookie&) = default;
};

class CookieSource {
public:
    virtual ~CookieSource() = default;

    // Every cookie of the store, read afresh on each call; runs on the main thread and never fails (an empty
    // or unreadable store gives an empty list).
    virtual Task<std::vector<HttpCookie>> cookies() = 0;
};

} // namespace pellomar
