// The studio tool actions of the page: the file server's status and mount, and revealing a project folder.

#include "bridge/ToolsBridge.h"

#include "base/async/Errors.h"
#include "platform/Workspace.h"
#include "studio/ServerShare.h"
#include "studio/ToolsBridgePolicyStudio.h"

#include <glib.h>

#include <stdexcept>

namespace pellomar {

namespace {

using ShareFailure = ServerShare::Failure;

// The local path of a file URL.
std::optional<std::string> pathOf(const std::string& url)
{
    g_autofree char* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
    if (!path)
        return std::nullopt;
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

Task<Json> ToolsBridge::performStudioTool(const ToolRequest& request)
{
    using ToolsBridgePolicy::Action;
    switch (request.action) {
    case Action::serverStatus: {
        auto status = co_await serverShare_->status();
        Json reply{{"mounted", status.mount.has_value()},
                   {"reachable", status.reachable},
                   {"host", config_.fileServerAddress},
                   {"share", std::string(ToolsBridgePolicy::studioServerShare)}};
        if (status.mount)
            reply["mountPath"] = status.mount->mountPoint;
        co_return reply;
    }
    case Action::connectServer: {
        auto mount = co_await serverShare_->connect();
        co_return Json{{"mounted", true}, {"mountPath", mount.mountPoint}};
    }
    case Action::revealProjectFolder: {
        auto path = ToolsBridgePolicy::revealProjectFolderPath(request.payload);
        if (!path)
            throw ShareFailure(ShareFailure::Kind::invalidPath);
        auto resolved = co_await serverShare_->resolveProjectFolder(*path);
        auto url = serverShare_->verifyBeforeFinderHandoff(resolved);
        if (!url)
            throw ShareFailure(ShareFailure::Kind::folderNotFound);
        auto folder = pathOf(*url);
        if (!folder)
            throw ShareFailure(ShareFailure::Kind::folderNotFound);
        const bool shown = co_await workspace_->selectInFileManager(*folder);
        if (!shown)
            throw ShareFailure(ShareFailure::Kind::cannotOpenFinder);
        co_return Json{{"opened", true}, {"path", *folder}};
    }
    default:
        break;
    }
    // The Tools folder, the elevations tool and the extension install have no action in this build yet; the
    // page gets the generic failure.
    throw std::runtime_error("no action for this studio tool");
}

} // namespace pellomar
