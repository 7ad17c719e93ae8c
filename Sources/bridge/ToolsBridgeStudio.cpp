// The studio tool actions of the bridge, for the page and for the menus: the file server's status and mount,
// revealing a project folder, the Tools folder, the elevations tool and the extension install.

#include "bridge/ToolsBridge.h"

#include "base/UserFolders.h"
#include "base/async/Errors.h"
#include "base/async/Spawn.h"
#include "platform/Workspace.h"
#include "studio/ExtensionInstallCommand.h"
#include "studio/ServerShare.h"
#include "studio/StudioToolCommands.h"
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
    // Drops trailing slashes but stops at one character, so the root stays a single slash instead
    // of becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Shows a verified folder of the share selected in the file manager, as the page's reveal and the menu's share
// both do; its path.
Task<std::string> showInFileManager(Workspace& workspace, std::string url)
{
    const std::optional<std::string> folder = pathOf(url);
    if (!folder)
        throw ShareFailure(ShareFailure::Kind::cannotOpenFinder);
    // False means the file manager did not show the folder; callers see that as the same failure
    // as a URL without a local path.
    const bool shown = co_await workspace.selectInFileManager(*folder);
    if (!shown)
        throw ShareFailure(ShareFailure::Kind::cannotOpenFinder);
    co_return *folder;
}

std::optional<std::string> urlOf(const std::filesystem::path& folder)
{
    // GLib accepts only absolute paths here, so a relative folder gives no URL.
    g_autofree char* url = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!url)
        return std::nullopt;
    return std::string(url);
}

std::filesystem::path homeFolder()
{
    // The string belongs to GLib and must not be freed; the returned path holds its own copy.
    return g_get_home_dir();
}

} // namespace

// Reports failure by throwing, whether the folder could not be prepared, has no URL or was not
// opened. The page's action turns that into an error reply.
void ToolsBridge::openToolsFolder()
{
    const auto folder = StudioTools::prepareToolsFolder(userDataDirectory(true));
    if (!folder)
        throw Failure(Failure::Kind::cannotOpenFolder);
    const auto url = urlOf(*folder);
    if (!url || !workspace_->openURL(*url))
        throw Failure(Failure::Kind::cannotOpenFolder);
}

Task<void> ToolsBridge::launchElevations()
{
    // Folders set on the bridge take the place of the ones derived from the home folder.
    const auto folders = applicationsFolders.value_or(ToolsBridgePolicy::ApplicationsFolders::forHome(homeFolder()));
    switch (StudioTools::launchElevations(folders)) {
    case StudioTools::LaunchOutcome::launched:
        co_return;
    case StudioTools::LaunchOutcome::missing:
        throw Failure(Failure::Kind::elevationsMissing);
    case StudioTools::LaunchOutcome::cannotLaunch:
        throw Failure(Failure::Kind::cannotLaunch);
    }
}

// True means installed and false means the user cancelled; an install already under way throws
// installBusy, so callers can tell it from a cancel.
Task<bool> ToolsBridge::installExtension()
{
    auto self = shared_from_this(); // the dialogs may outlast the caller
    // Made on first use and kept for later installs; dialogs set beforehand are used as they are.
    if (!installDialogs)
        installDialogs = std::make_shared<GtkExtensionInstallDialogs>();
    // run takes the dialogs by reference, so this copy keeps them alive through the wait even if
    // the member is replaced meanwhile.
    auto dialogs = installDialogs;
    GtkWindow* window = activeWindow ? activeWindow() : nullptr;
    // g_getenv gives null when WINEPREFIX is unset, so userWinePrefix gets the home folder to work
    // from as well.
    const auto winePrefix = ExtensionInstall::userWinePrefix(g_getenv("WINEPREFIX"), homeFolder());
    switch (co_await ExtensionInstall::run(window, isInstalling, userDataDirectory(false), winePrefix, *dialogs)) {
    case ExtensionInstall::Outcome::busy:
        throw Failure(Failure::Kind::installBusy);
    case ExtensionInstall::Outcome::cancelled:
        co_return false;
    case ExtensionInstall::Outcome::installed:
        break;
    }
    co_return true;
}

// Connects, verifies the mount and then shows it, each step waiting for the one before. A failure
// at any of them ends in an alert, since no page is waiting for a reply.
void ToolsBridge::openServerFromMenu()
{
    auto run = [](std::shared_ptr<ToolsBridge> self) -> Task<void> {
        try {
            const auto mount = co_await self->serverShare_->connect();
            // Only a mount that is still the verified share is handed to the file manager.
            const auto url = co_await self->serverShare_->verifyMountBeforeFinderHandoff(mount);
            if (!url)
                throw ShareFailure(ShareFailure::Kind::mountFailed);
            co_await showInFileManager(*self->workspace_, *url);
        } catch (...) {
            self->present(std::current_exception());
        }
    };
    spawn(run(shared_from_this()), "file server from the menu");
}

void ToolsBridge::openElevationsFromMenu()
{
    auto run = [](std::shared_ptr<ToolsBridge> self) -> Task<void> {
        try {
            co_await self->launchElevations();
        } catch (...) {
            self->present(std::current_exception());
        }
    };
    spawn(run(shared_from_this()), "elevations from the menu");
}

void ToolsBridge::installExtensionFromMenu()
{
    auto run = [](std::shared_ptr<ToolsBridge> self) -> Task<void> {
        // The result is not used: a cancelled install ends quietly, while a busy or failed one
        // throws and is shown.
        try {
            co_await self->installExtension();
        } catch (...) {
            self->present(std::current_exception());
        }
    };
    spawn(run(shared_from_this()), "extension install from the menu");
}

// Receives the actions performTool does not handle itself. Failures are thrown, and runTool turns
// them into the page's error text.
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
        // mountPath is added only when the share is mounted, so the page must look at mounted
        // before reading it.
        if (status.mount)
            reply["mountPath"] = status.mount->mountPoint;
        co_return reply;
    }
    case Action::connectServer: {
        auto mount = co_await serverShare_->connect();
        co_return Json{{"mounted", true}, {"mountPath", mount.mountPoint}};
    }
    case Action::revealProjectFolder: {
        // The path is taken from the raw payload, and a payload that yields none is refused before
        // the server is asked anything.
        auto path = ToolsBridgePolicy::revealProjectFolderPath(request.payload);
        if (!path)
            throw ShareFailure(ShareFailure::Kind::invalidPath);
        auto resolved = co_await serverShare_->resolveProjectFolder(*path);
        // Verified after resolving and just before the handoff, because the share may have changed
        // while the folder was being looked up.
        auto url = co_await serverShare_->verifyBeforeFinderHandoff(std::move(resolved));
        // The local path is tried here too, so a URL without one reports folderNotFound;
        // showInFileManager would report cannotOpenFinder.
        if (!url || !pathOf(*url))
            throw ShareFailure(ShareFailure::Kind::folderNotFound);
        const std::string folder = co_await showInFileManager(*workspace_, *url);
        co_return Json{{"opened", true}, {"path", folder}};
    }
    case Action::openToolsFolder:
        openToolsFolder();
        co_return Json{{"opened", true}};
    case Action::launchElevations:
        co_await launchElevations();
        co_return Json{{"opened", true}};
    case Action::installSketchUpPlugin: {
        // A cancelled install is a normal answer with installed false, not an error.
        const bool installed = co_await installExtension();
        co_return Json{{"installed", installed}};
    }
    default:
        break;
    }
    // Reached only for an action that neither this switch nor performTool handles. toolErrorText
    // has no case for it, so the page gets the generic sentence.
    throw std::logic_error("not a studio tool action");
}

} // namespace pellomar
