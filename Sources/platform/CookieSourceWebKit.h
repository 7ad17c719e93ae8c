#pragma once

#include "base/GObjectRef.h"
#include "platform/CookieSource.h"

typedef struct _WebKitCookieManager WebKitCookieManager;

namespace pellomar {

// The cookies of a WebKitGTK website data store, read through its cookie manager (the persistent store that
// every window's web view shares).
class WebKitCookieSource final : public CookieSource {
public:
    explicit WebKitCookieSource(WebKitCookieManager* manager);
    ~WebKitCookieSource() override;

    Task<std::vector<HttpCookie>> cookies() override;

private:
    GObjectRef<WebKitCookieManager> manager_;
};

} // namespace pellomar
