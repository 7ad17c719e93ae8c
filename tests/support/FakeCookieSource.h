#pragma once

// A cookie store for the Minutes client's tests, and access-gateway tokens to put in it.

#include "base/async/Continuation.h"
#include "platform/CookieSource.h"

#include <glib.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

class FakeCookieSource final : public CookieSource {
public:
    explicit FakeCookieSource(std::vector<HttpCookie> cookies = {}) : cookies_(std::move(cookies)) {}

    void set(std::vector<HttpCookie> cookies) { cookies_ = std::move(cookies); }
    // How many times the store was read.
    int reads() const { return reads_; }

    // While holding, each read waits until releaseFirst() lets it finish; it then sees the cookies of that moment.
    bool holding = false;
    std::size_t waiting() const { return waiting_.size(); }
    void releaseFirst()
    {
        auto first = std::move(waiting_.front());
        waiting_.pop_front();
        first.resume();
    }

    Task<std::vector<HttpCookie>> cookies() override
    {
        ++reads_;
        if (holding)
            co_await withContinuation<void>([this](Continuation<void> c) { waiting_.push_back(std::move(c)); });
        co_return cookies_;
    }

private:
    std::vector<HttpCookie> cookies_;
    int reads_ = 0;
    std::deque<Continuation<void>> waiting_;
};

namespace testcookies {

// URL-safe Base64 without padding, as the gateway writes token pieces.
inline std::string base64url(std::string_view bytes)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = encoded;
    g_free(encoded);
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// header.payload.signature with `payloadJSON` as the payload; the header and signature are never read.
inline std::string token(std::string_view payloadJSON)
{
    return base64url(R"({"alg":"RS256","kid":"k1"})") + "." + base64url(payloadJSON) + ".c2lnbmF0dXJl";
}

inline std::string token(std::string_view iss, std::string_view sub, std::chrono::system_clock::time_point expires)
{
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    return token(R"({"iss":")" + std::string(iss) + R"(","sub":")" + std::string(sub) + R"(","exp":)" +
                 std::to_string(exp) + "}");
}

// The gateway's cookie as the web view keeps it: host-only, path "/", HTTP-only, secure, for the session.
inline HttpCookie authorization(std::string host, std::string value, std::string path = "/")
{
    return HttpCookie{"CF_Authorization", std::move(value), std::move(host), std::move(path), std::nullopt, true, true};
}

} // namespace testcookies
} // namespace pellomar
