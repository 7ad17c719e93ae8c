/*
 * Hands links, files and the sound settings to other desktop programs. Links go through the
 * launcher, which can be replaced at construction; files go as URIs to the file manager over the
 * session bus. The two file methods differ in failure: revealInFileManager falls back to launching
 * the parent folder and reports nothing, while selectInFileManager opens nothing else and answers
 * false.
 */
#include "platform/DesktopWorkspace.h"

#include "base/GObjectRef.h"
#include "base/Log.h"
#include "base/async/AwaitAsync.h"
#include "base/async/Errors.h"

#include <gio/gio.h>

#include <memory>

namespace pellomar {
namespace {

const Log log{"Workspace"};

bool launchDefault(const std::string& uri)
{
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return true;
    log.error("No application opened a {} link: {}", Log::Private(uri), error ? error->message : "unknown error");
    return false;
}

// Gives a percent-encoded file URI, or empty text when GLib cannot make one, as for a relative
// path; callers take empty as a reason to stop.
std::string fileURI(const std::filesystem::path& path)
{
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    return uri ? uri : "";
}

} // namespace

DesktopWorkspace::DesktopWorkspace(Launcher launcher)
    : launcher_(launcher ? std::move(launcher) : Launcher(launchDefault))
{
}

bool DesktopWorkspace::openURL(const std::string& url) { return launcher_(url); }

void DesktopWorkspace::revealInFileManager(const std::filesystem::path& item)
{
    const std::string itemURI = fileURI(item);
    const std::string folderURI = fileURI(item.parent_path());
    if (itemURI.empty() || folderURI.empty())
        return;

    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        launcher_(folderURI);
        return;
    }
    // The reply may come after this method has returned, so the call carries its own copies of the
    // launcher and the folder and does not touch the workspace.
    struct Call {
        Launcher launcher;
        std::string folderURI;
    };
    // The array must end in null for the ^as format, which copies the strings into the variant;
    // the local URI may therefore go before the call is over.
    const char* uris[] = {itemURI.c_str(), nullptr};
    g_dbus_connection_call(
        bus, fileManagerName, fileManagerPath, fileManagerName, "ShowItems", g_variant_new("(^ass)", uris, ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply)
                call->launcher(call->folderURI);
        },
        new Call{launcher_, folderURI});
}

Task<bool> DesktopWorkspace::selectInFileManager(std::filesystem::path item)
{
    const std::string itemURI = fileURI(item);
    if (itemURI.empty())
        co_return false;
    try {
        // g_bus_get_finish returns a reference the caller owns, hence adopt and not retain.
        auto bus = GObjectRef<GDBusConnection>::adopt(co_await awaitAsync(
            [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data);
            },
            +[](GObject*, GAsyncResult* result, GError** error) { return g_bus_get_finish(result, error); }));
        const char* uris[] = {itemURI.c_str(), nullptr};
        // The new variant is floating and g_dbus_connection_call takes it over, so it is not
        // released here.
        GVariant* arguments = g_variant_new("(^ass)", uris, "");
        auto reply = co_await awaitAsync(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_dbus_connection_call(bus.get(), fileManagerName, fileManagerPath, fileManagerName, "ShowItems",
                                       arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
            },
            g_dbus_connection_call_finish);
        // Only the arrival of a reply counts; its content is dropped. An error reply lands in the
        // catch below.
        g_variant_unref(reply);
        co_return true;
    } catch (const GLibError& error) {
        log.error("The file manager did not show {}: {}", Log::Private(item.string()), error.what());
        co_return false;
    }
}

void DesktopWorkspace::openSoundSettings()
{
    // A fixed program and argument list: nothing of a page reaches the command.
    g_autofree gchar* program = g_find_program_in_path(settingsProgram);
    if (!program)
        return;
    // The spawn flags ask for no PATH search, so the first entry has to be the full path found
    // above; the list ends in null.
    gchar* argv[] = {program, const_cast<gchar*>("sound"), nullptr};
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &error))
        log.error("Could not open the sound settings: {}", error->message);
}

} // namespace pellomar
