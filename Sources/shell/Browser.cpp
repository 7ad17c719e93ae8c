#include "shell/Browser.h"

#include "shell/GoogleSignInHandoff.h"
#include "shell/NavigationPolicy.h"
#include "shell/WebsiteDataStore.h"

#include <webkit2/webkit2.h>

namespace pellomar {
namespace {

// The web view's application name in the user agent: "PellomarMac/<version>", then the sign-in hand-off token.
constexpr const char* applicationName = "PellomarMac";
// Stands in for a version the build does not carry.
constexpr std::string_view fallbackShortVersion = "1.1.0";

std::string applicationVersion(std::string_view shortVersion)
{
    return std::string(shortVersion.empty() ? fallbackShortVersion : shortVersion) + " " +
           std::string(NavigationPolicy::googleHandoffUserAgentToken);
}

} // namespace

Browser::Browser(const DeploymentConfig& config, WebsiteDataStore& dataStore) : config_(config)
{
    // Each view gets its own settings and content manager, so scripts and handlers registered on the
    // content manager are in place before the view exists and reach every page it shows.
    userContentManager_ = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());

    auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_user_agent_with_application_details(settings.get(), applicationName,
                                                            applicationVersion(PELLOMAR_VERSION).c_str());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), TRUE);

    view_ = GObjectRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", dataStore.context(), "settings", settings.get(), "user-content-manager",
        userContentManager_.get(), nullptr)));
}

Browser::~Browser() = default;

void Browser::open(const std::string& url) { webkit_web_view_load_uri(view_.get(), url.c_str()); }

void Browser::openHome() { open(NavigationPolicy::home(config_).text()); }

} // namespace pellomar
