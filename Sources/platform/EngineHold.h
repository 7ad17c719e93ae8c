#pragma once

#include "base/GObjectRef.h"

#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace pellomar {

// What a WebKit call in flight needs kept: the engine drops the call's source object (a web view, a cookie
// manager) only once its reply is over, and that object reaches into its web context and website data manager
// as it goes. The application may have let go of all three by then (a window closed, the application gone while
// a page request runs), so the call holds the owners until its reply has been dispatched.
class EngineHold {
public:
    // The web view's web context and website data manager.
    static EngineHold of(WebKitWebView* view);
    static EngineHold of(WebKitWebsiteDataManager* dataManager);

    // From the call's completion: lets go once the reply that called it is over, the source object with it.
    void releaseAfterReply();

private:
    std::vector<GObjectRef<GObject>> owners_;
};

} // namespace pellomar
