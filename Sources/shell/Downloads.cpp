/*
 * Carries a window's WebKit downloads from their first signal to a file in the Downloads folder.
 * Each adopted download stays in tracked_ until it is released, while transfers_ gains an entry
 * only once a staging folder is ready for it. WebKit emits "finished" after "failed" as well, so
 * failing only cleans up and sets a flag, and finishing publishes or skips and then releases. A
 * lock on the staging folder lasts as long as its transfer and tells the clean-up of abandoned
 * folders which ones are in use.
 */
#include "shell/Downloads.h"

#include "base/FileError.h"
#include "base/Log.h"
#include "base/PrivateFiles.h"
#include "platform/Workspace.h"
#include "shell/DownloadFile.h"
#include "vocabulary/NavigationPolicy.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>
#include <sys/file.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

const Log log{"Downloads"};

// Prefers the response's address, which after a redirect is the one that delivered the bytes, and
// falls back to the request's. Empty when neither has one.
std::string responseURL(WebKitDownload* download)
{
    if (auto* response = webkit_download_get_response(download))
        if (const char* uri = webkit_uri_response_get_uri(response))
            return uri;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri ? uri : "";
}

} // namespace

void Downloads::Transfer::cleanUp() const
{
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

// Removes staging folders left by downloads that never ended properly, and returns how many went.
// A folder must carry the staging prefix, belong to the current user and not be locked by a
// running download.
std::size_t Downloads::removeAbandonedStaging(const fs::path& downloadsFolder)
{
    std::size_t removed = 0;
    try {
        // The Downloads folder itself may be a link, as when a download resolves it.
        const UniqueFd folder = openDirectoryPath(downloadsFolder.string(), FinalLink::follow);
        for (const DirectoryEntry& entry : listDirectory(folder.get())) {
            if (entry.type != EntryType::directory || !entry.name.starts_with(stagingPrefix))
                continue;
            // Caught per folder, so one that cannot be removed does not keep the rest from being
            // tried.
            try {
                const UniqueFd staging = openDirectoryAt(folder.get(), entry.name);
                if (!statFd(staging.get()).ownedByEffectiveUser())
                    continue;
                // Held by a download that still runs, in this process or another.
                if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                    continue;
                // A lock obtained above is held until `staging` goes out of scope, so it covers
                // the removal too.
                removeTreeAt(folder.get(), entry.name);
                ++removed;
            } catch (const FileError& failure) {
                log.error("An abandoned download staging folder was not removed: {}", failure.what());
            }
        }
    } catch (const FileError& failure) {
        // A Downloads folder that does not exist has nothing to clean up, so that case is not
        // logged.
        if (!failure.notFound())
            log.error("The Downloads folder was not searched for abandoned downloads: {}", failure.what());
    }
    if (removed > 0)
        log.notice("Removed {} staging folders of downloads that never finished", removed);
    return removed;
}

Downloads::Downloads(const DeploymentConfig& config, const FileMarker& marker, Workspace& workspace,
                     std::function<fs::path()> downloadsFolder)
    : config_(config), marker_(marker), workspace_(workspace), downloadsFolder_(std::move(downloadsFolder))
{
}

Downloads::~Downloads()
{
    // The window is going: its unfinished downloads stop and leave nothing behind.
    for (auto& [download, tracked] : tracked_) {
        // Disconnected before the cancel, so its signals cannot reach an object that is being
        // destroyed or change the maps during the loop.
        g_signal_handlers_disconnect_by_data(download, this);
        webkit_download_cancel(download);
    }
    for (auto& [download, transfer] : transfers_)
        transfer.cleanUp();
}

void Downloads::adopt(WebKitDownload* download, std::string referrer)
{
    // The map key is a bare pointer; the reference retained in the entry keeps it valid until
    // release().
    tracked_[download] = Tracked{GObjectRef<WebKitDownload>::retain(download), std::move(referrer), false};
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* download, const char* suggested, Downloads* self) -> gboolean {
                         return self->decideDestination(download, suggested);
                     }),
                     this);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, Downloads* self) {
                         self->failed(download, g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                                                WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER));
                     }),
                     this);
    g_signal_connect(download, "finished",
                     G_CALLBACK(+[](WebKitDownload* download, Downloads* self) { self->finished(download); }), this);
}

// Returns TRUE on each path, a refusal included, which tells WebKit that the decision was made
// here and stops further handlers.
bool Downloads::decideDestination(WebKitDownload* download, const char* suggestedFilename)
{
    // Bytes from anywhere but the application (a redirect elsewhere included) are never saved.
    if (!NavigationPolicy::isDownloadURL(config_, Url::parse(responseURL(download)))) {
        refuse(download);
        return TRUE;
    }
    fs::path directory;
    fs::path staging;
    std::shared_ptr<UniqueFd> lock;
    try {
        fs::path folder = downloadsFolder_();
        fs::create_directories(folder);
        // Resolving the path needs an existing folder, hence the creation first.
        directory = fs::canonical(folder);
        // Staging inside the destination folder normally keeps both on one file system, so
        // publishing is a plain rename and not a copy.
        std::string pattern = (directory / (std::string(stagingPrefix) + "XXXXXX")).string();
        // mkdtemp replaces the X characters in the string itself and creates the folder for this
        // user alone, so afterwards `pattern` is the real path.
        if (!::mkdtemp(pattern.data()))
            throw FileError(errno, "mkdtemp", pattern);
        staging = pattern;
        lock = std::make_shared<UniqueFd>(openDirectoryPath(staging.string()));
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0)
            throw FileError(errno, "flock", staging.string());
    } catch (const std::exception& failure) {
        // Still empty when the failure came before the folder was made, and then there is nothing
        // to remove.
        if (!staging.empty()) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
        }
        log.error("No staging folder for a download: {}", failure.what());
        refuse(download);
        return TRUE;
    }
    // The lock moves into the transfer and is held as long as that lives. A missing suggestion
    // becomes an empty string, for which DownloadFile::sanitize falls back to "download".
    transfers_[download] = Transfer{directory, staging, suggestedFilename ? suggestedFilename : "", std::move(lock)};
    const auto staged = staging / DownloadFile::stagedFileName;
    g_autofree char* uri = g_filename_to_uri(staged.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void Downloads::refuse(WebKitDownload* download)
{
    auto* view = webkit_download_get_web_view(download);
    // The cancel reports a cancelled failure, which tells the user nothing; the alert below is the one.
    webkit_download_cancel(download);
    showFailure(view);
}

void Downloads::finished(WebKitDownload* download)
{
    auto tracked = tracked_.find(download);
    const bool hadFailed = tracked != tracked_.end() && tracked->second.failed;
    const std::string referrer = tracked != tracked_.end() ? tracked->second.referrer : "";
    auto found = transfers_.find(download);
    // A refused download never got a transfer and a failed one has lost it, so neither is
    // published.
    if (hadFailed || found == transfers_.end()) {
        release(download);
        return;
    }
    // A copy, because the map entry is erased next. It shares the lock, which therefore stays held
    // until this method returns and keeps the folder from being taken for abandoned during
    // publishing.
    const Transfer transfer = found->second;
    transfers_.erase(found);
    const auto staged = transfer.staging / DownloadFile::stagedFileName;
    try {
        // Marked while still in staging, so the file does not appear in the Downloads folder
        // without its origin.
        DownloadFile::ensureQuarantine(staged, FileMarking{responseURL(download), referrer}, marker_);
        const auto published = DownloadFile::publish(staged, transfer.suggested, transfer.directory, marker_);
        workspace_.revealInFileManager(fs::canonical(published));
    } catch (const std::exception& failure) {
        log.error("A finished download was not saved");
        showFailure(webkit_download_get_web_view(download));
    }
    // Needed on both outcomes: after a rename the empty folder remains, and after a failure the
    // downloaded file is still in it.
    transfer.cleanUp();
    release(download);
}

void Downloads::failed(WebKitDownload* download, bool cancelled)
{
    // Only sets the flag; the entry stays until finished() reads it and releases the download.
    if (auto tracked = tracked_.find(download); tracked != tracked_.end())
        tracked->second.failed = true;
    if (auto found = transfers_.find(download); found != transfers_.end()) {
        found->second.cleanUp();
        transfers_.erase(found);
    }
    // A cancel gets no alert here, whether it came from the user or from refuse(), which shows its
    // own.
    if (!cancelled)
        showFailure(webkit_download_get_web_view(download));
}

void Downloads::release(WebKitDownload* download)
{
    auto tracked = tracked_.find(download);
    if (tracked == tracked_.end())
        return;
    g_signal_handlers_disconnect_by_data(download, this);
    // The download may be inside its own signal: it goes once that has returned.
    auto keep = std::move(tracked->second.download);
    tracked_.erase(tracked);
    // The idle source takes over the last reference held here. Its callback runs once and removes
    // the source, and g_object_unref then drops the reference as the source's destroy function.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                    keep.release(), g_object_unref);
}

void Downloads::showFailure(WebKitWebView* view)
{
    // For a view that is not in a window, GTK returns the topmost widget it finds, so the result
    // counts as a parent only if it is a visible top-level window.
    GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    GtkWindow* parent = top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) && gtk_widget_get_visible(top)
                            ? GTK_WINDOW(top)
                            : nullptr;
    // Modal to its window when it has one, else to the application; no nested main loop either way.
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* alert = gtk_message_dialog_new(parent, flags,
                                              GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", failureMessage);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", failureDetail);
    // Showing the alert returns at once, so the alert has to destroy itself when the user
    // responds.
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(alert);
}

} // namespace pellomar
