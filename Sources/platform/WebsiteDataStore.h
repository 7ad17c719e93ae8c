#pragma once

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"

#include <filesystem>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitCookieManager WebKitCookieManager;

namespace pellomar {

// The one persistent website data store that every window's web view shares: cookies (the access gateway's
// among them), caches and page storage, kept in the application's data folder. It also carries the build's
// TLS trust: a development build trusts exactly its stand-in certificate, and only for the application host.
class WebsiteDataStore {
public:
    // folder: where the data and cache folders go (created 0700 when missing), defaultFolder(applicationID) for
    // the application's own.
    WebsiteDataStore(const DeploymentConfig& config, const std::filesystem::path& folder);
    ~WebsiteDataStore();
    WebsiteDataStore(const WebsiteDataStore&) = delete;
    WebsiteDataStore& operator=(const WebsiteDataStore&) = delete;

    // $XDG_DATA_HOME/<application id>
    static std::filesystem::path defaultFolder(std::string_view applicationID);

    WebKitWebContext* context() const { return context_.get(); }
    WebKitWebsiteDataManager* dataManager() const { return dataManager_.get(); }
    WebKitCookieManager* cookieManager() const;
    const std::filesystem::path& folder() const { return folder_; }

    // Whether the development certificate was loaded and trusted for the application host.
    bool trustsDevelopmentCertificate() const { return trustsDevelopmentCertificate_; }

private:
    std::filesystem::path folder_;
    GObjectRef<WebKitWebsiteDataManager> dataManager_;
    GObjectRef<WebKitWebContext> context_;
    bool trustsDevelopmentCertificate_ = false;
};

} // namespace pellomar
