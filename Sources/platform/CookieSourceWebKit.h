#pragma once

#include "base/GObjectRef.h"
#include "platform/CookieSource.h"

typedef struct _WebKitCookieManager WebKitCookieManager;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace pellomar {

// The cookies of a WebKitGTK website data store, read through its cookie manager (the persistent store that
// every window's web view shares). The cookie manager belongs to its data manager and reaches back into it when
// it goes, so the source keeps the data manager too and lets go of the cookie manager first: the source may
// outlive the application's own data store (work still running holds the Minutes client).
class WebKitCookieSource final : public CookieSource {
public:
    explicit WebKitCookieSource(WebKitWebsiteDataManager* dataManager);
    ~WebKitCookieSource() override;

    Task<std::vector<HttpCookie>> cookies() override;

private:
    // Declared in this order so the cookie manager is released before its owner.
    GObjectRef<WebKitWebsiteDataManager> dataManager_;
    GObjectRef<WebKitCookieManager> manager_;
};

} // namespace pellomar
