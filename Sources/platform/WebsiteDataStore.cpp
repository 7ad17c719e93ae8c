#include "platform/WebsiteDataStore.h"

#include "base/Log.h"
#include "base/UserFolders.h"

#include <webkit2/webkit2.h>

namespace pellomar {

WebsiteDataStore::WebsiteDataStore(const DeploymentConfig& config, const std::filesystem::path& folder)
    : folder_(folder)
{
    g_mkdir_with_parents(folder_.c_str(), 0700);
    const auto data = folder_ / "WebsiteData";
    const auto cache = folder_ / "WebsiteCache";
    dataManager_ = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_ = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(dataManager_.get()));
    // Certificate errors fail the load; the one exception is the development certificate below. Set after the
    // context exists, which applies its own policy to the manager.
    webkit_website_data_manager_set_tls_errors_policy(dataManager_.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // WebKit keeps cookies in memory only unless told where to store them; the sign-in must outlive a run.
    const auto cookies = data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookieManager(), cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    if (config.devCertificatePath.empty())
        return;
    g_autoptr(GError) error = nullptr;
    auto certificate = GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(config.devCertificatePath.c_str(), &error));
    if (!certificate) {
        Log{"WebsiteDataStore"}.error("Development certificate {} not loaded, so {} is not trusted: {}",
                                      config.devCertificatePath, config.appHost, error->message);
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate.get(), config.appHost.c_str());
    trustsDevelopmentCertificate_ = true;
}

WebsiteDataStore::~WebsiteDataStore() = default;

std::filesystem::path WebsiteDataStore::defaultFolder(std::string_view applicationID)
{
    return userDataDirectory(false) / applicationID;
}

WebKitCookieManager* WebsiteDataStore::cookieManager() const
{
    return webkit_website_data_manager_get_cookie_manager(dataManager_.get());
}

} // namespace pellomar
