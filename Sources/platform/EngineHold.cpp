#include "platform/EngineHold.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace pellomar {

EngineHold EngineHold::of(WebKitWebView* view)
{
    EngineHold hold;
    if (!view)
        return hold;
    hold.owners_.push_back(GObjectRef<GObject>::retain(G_OBJECT(webkit_web_view_get_context(view))));
    if (auto* dataManager = webkit_web_view_get_website_data_manager(view))
        hold.owners_.push_back(GObjectRef<GObject>::retain(G_OBJECT(dataManager)));
    return hold;
}

EngineHold EngineHold::of(WebKitWebsiteDataManager* dataManager)
{
    EngineHold hold;
    if (dataManager)
        hold.owners_.push_back(GObjectRef<GObject>::retain(G_OBJECT(dataManager)));
    return hold;
}

void EngineHold::releaseAfterReply()
{
    if (owners_.empty())
        return;
    // The engine unrefs the call (and with it its source object) after the completion returns, in the same
    // dispatch: an idle runs after that.
    auto* owners = new std::vector<GObjectRef<GObject>>(std::move(owners_));
    owners_.clear();
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, owners,
        +[](gpointer data) { delete static_cast<std::vector<GObjectRef<GObject>>*>(data); });
}

} // namespace pellomar
