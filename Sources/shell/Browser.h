#pragma once

#include "base/DeploymentConfig.h"
#include "base/GObjectRef.h"

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace pellomar {

class WebsiteDataStore;

// Hosts one window's web view: builds and configures it, and loads the web application's pages into it.
class Browser {
public:
    Browser(const DeploymentConfig& config, WebsiteDataStore& dataStore);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void open(const std::string& url);
    void openHome();

    // The window's only web view; never replaced.
    WebKitWebView* view() const { return view_.get(); }
    WebKitUserContentManager* userContentManager() const { return userContentManager_.get(); }

    // Set by the window's owner: opens a URL in a new window.
    std::function<void(const std::string& url)> onOpenNewWindow;

private:
    DeploymentConfig config_;
    GObjectRef<WebKitUserContentManager> userContentManager_;
    GObjectRef<WebKitWebView> view_;
};

} // namespace pellomar
