/*
 * Runs one install of a SketchUp extension from a window, as a coroutine that waits for each sheet
 * without blocking. run() passes its gate, lists the Plugins folders once, then asks for the
 * archive and the version, installs, and confirms. The version dialog answers with an index, so
 * the candidate list and the titles made from it must keep the same order until the install. Each
 * dialog is held by a SheetDialog, which turns GTK signals into one awaited response and destroys
 * the widget when its scope ends. Failures leave run() as exceptions, while a cancelled choice is
 * an ordinary outcome.
 */
#include "studio/ExtensionInstallCommand.h"

#include "base/async/Continuation.h"
#include "platform/WindowSheet.h"
#include "studio/SketchUpInstaller.h"
#include "studio/ToolsBridgePolicyStudio.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace pellomar {

namespace fs = std::filesystem;

namespace {

// A dialog shown as a sheet, destroyed when this ends; response() waits for its answer.
class SheetDialog {
public:
    explicit SheetDialog(GtkWidget* dialog) : state_(std::make_shared<State>())
    {
        // This reference keeps the pointer valid when GTK destroys the dialog along with its
        // window, so the destructor can still use it.
        state_->dialog = GTK_WIDGET(g_object_ref(dialog));
    }
    ~SheetDialog()
    {
        // Disconnecting comes first because gtk_widget_destroy emits "destroy", and onDestroy
        // would then resume a wait that is already over.
        g_signal_handlers_disconnect_matched(state_->dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             state_.get());
        gtk_widget_destroy(state_->dialog);
        g_object_unref(state_->dialog);
    }
    SheetDialog(const SheetDialog&) = delete;
    SheetDialog& operator=(const SheetDialog&) = delete;

    GtkWidget* widget() const { return state_->dialog; }

    // Shows it on `window` and waits for a response; a dialog destroyed with its window gives GTK_RESPONSE_NONE.
    Task<int> response(GtkWindow* window)
    {
        // The handlers get a raw pointer to the state, so the coroutine frame keeps a share of it
        // while it waits.
        auto state = state_;
        g_signal_connect(state->dialog, "response", G_CALLBACK(onResponse), state.get());
        g_signal_connect(state->dialog, "destroy", G_CALLBACK(onDestroy), state.get());
        co_return co_await withContinuation<int>([&](Continuation<int> done) {
            // Stored before the sheet begins, because both handlers resume through this field.
            state->done = std::move(done);
            WindowSheet::begin(window, GTK_WINDOW(state->dialog));
        });
    }

private:
    struct State {
        GtkWidget* dialog = nullptr;
        Continuation<int> done;
    };

    static void onResponse(GtkDialog*, int response, gpointer data)
    {
        static_cast<State*>(data)->done.resume(response);
    }
    static void onDestroy(GtkWidget*, gpointer data)
    {
        static_cast<State*>(data)->done.resume(GTK_RESPONSE_NONE);
    }

    std::shared_ptr<State> state_;
};

gboolean isExtensionArchive(const GtkFileFilterInfo* info, gpointer)
{
    // GTK leaves the name null for an entry without a local path; such an entry is filtered out.
    if (!info->filename)
        return FALSE;
    std::string extension = fs::path(info->filename).extension().string();
    // Lower-casing lets "Tool.RBZ" match as ".rbz". The unsigned char parameter matters because
    // std::tolower is undefined for negative values, which bytes of a non-ASCII name can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "." + std::string(SketchUpInstaller::archiveExtension);
}

// GTK's predefined responses are negative, so these positive ids cannot be confused with closing
// the sheet or losing its window.
constexpr int installResponse = 1000;
constexpr int cancelResponse = 1001;

// Clears the flag on every way out of the command.
struct InstallingMark {
    // Refers to the caller's own variable, which must therefore outlive the command.
    bool& flag;
    explicit InstallingMark(bool& isInstalling) : flag(isInstalling) { flag = true; }
    ~InstallingMark() { flag = false; }
};

} // namespace

Task<std::optional<fs::path>> GtkExtensionInstallDialogs::chooseArchive(GtkWindow* window)
{
    // The string_view constants are copied into std::string because GTK needs a terminated C
    // string; the temporary lives until the call returns.
    SheetDialog chooser(gtk_file_chooser_dialog_new(std::string(ExtensionInstall::chooserTitle).c_str(), nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    nullptr));
    GtkWidget* choose = gtk_dialog_add_button(GTK_DIALOG(chooser.widget()),
                                              std::string(ExtensionInstall::chooserButton).c_str(),
                                              GTK_RESPONSE_ACCEPT);
    gtk_widget_set_can_default(choose, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser.widget()), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.widget());
    gtk_file_chooser_set_select_multiple(files, FALSE);
    // Limits the choice to local files, since the answer is read back as a file name and not as a
    // URI.
    gtk_file_chooser_set_local_only(files, TRUE);
    // The new filter has a floating reference that the chooser takes over when it is added, so it
    // is not released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "SketchUp extension (.rbz)");
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, isExtensionArchive, nullptr, nullptr);
    gtk_file_chooser_add_filter(files, filter);
    // Cancel, closing the sheet and a window destroyed meanwhile give other responses, and all of
    // them count as cancelled.
    if (co_await chooser.response(window) != GTK_RESPONSE_ACCEPT)
        co_return std::nullopt;
    // The path as chosen, links not resolved: the installer opens it without following one.
    char* name = gtk_file_chooser_get_filename(files);
    if (!name)
        co_return std::nullopt;
    // The path copies the characters, so GTK's string can be freed before returning.
    fs::path chosen(name);
    g_free(name);
    co_return chosen;
}

Task<std::optional<std::size_t>> GtkExtensionInstallDialogs::chooseVersion(GtkWindow* window,
                                                                           std::string archiveName,
                                                                           std::vector<std::string> versions)
{
    SheetDialog alert(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             std::string(ExtensionInstall::versionMessage).c_str()));
    const std::string information = std::string(ExtensionInstall::versionInformationStart) + archiveName
                                    + std::string(ExtensionInstall::versionInformationEnd);
    // The text goes in through "%s" because a file name may hold a percent sign: "100%.rbz" must
    // not be read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert.widget()), "%s", information.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert.widget()), std::string(ExtensionInstall::installButton).c_str(),
                          installResponse);
    gtk_dialog_add_button(GTK_DIALOG(alert.widget()), std::string(ExtensionInstall::cancelButton).c_str(),
                          cancelResponse);
    GtkWidget* popUp = gtk_combo_box_text_new();
    // Rows are appended in the order of `versions`, so a row number is also the index to return.
    // Row 0, the newest version in the list run() passes, is preselected.
    for (const std::string& version : versions)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(popUp), version.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(popUp), 0);
    gtk_widget_set_size_request(popUp, ExtensionInstall::versionPopUpWidth, ExtensionInstall::versionPopUpHeight);
    gtk_widget_set_halign(popUp, GTK_ALIGN_START);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert.widget()));
    gtk_box_pack_start(GTK_BOX(area), popUp, FALSE, FALSE, 0);
    gtk_widget_show(popUp);
    if (co_await alert.response(window) != installResponse)
        co_return std::nullopt;
    // Read only after the install response: a dialog destroyed with its window has destroyed the
    // combo box too. The value is -1 when nothing is selected, as with an empty list.
    const int selected = gtk_combo_box_get_active(GTK_COMBO_BOX(popUp));
    if (selected < 0 || static_cast<std::size_t>(selected) >= versions.size())
        co_return std::nullopt;
    co_return static_cast<std::size_t>(selected);
}

Task<void> GtkExtensionInstallDialogs::showInstalled(GtkWindow* window)
{
    SheetDialog alert(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             std::string(ExtensionInstall::installedMessage).c_str()));
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert.widget()), "%s",
                                             std::string(ExtensionInstall::installedInformation).c_str());
    co_await alert.response(window);
}

namespace ExtensionInstall {

namespace {

// Adds <versionFolder>/SketchUp/Plugins if it is a real directory that the policy accepts below
// `root`. Anything else is passed over silently, so callers can offer every entry of a folder.
void addCandidate(std::vector<PluginsFolder>& candidates, const fs::path& versionFolder, const fs::path& root)
{
    const fs::path candidate = versionFolder / "SketchUp" / "Plugins";
    std::error_code error;
    // symlink_status does not follow a link in the last component, so a Plugins folder that is
    // itself a link is left out.
    const fs::file_status status = fs::symlink_status(candidate, error);
    if (error || !fs::is_directory(status))
        return;
    if (ToolsBridgePolicy::validateSketchUpPluginsDir(candidate, root))
        candidates.push_back({candidate, root});
}

// SketchUp's own folder of each Wine user (drive_c/users/<name>/AppData/Roaming/SketchUp), reached from the
// prefix without a symbolic link.
std::vector<fs::path> wineSketchUpFolders(const fs::path& prefix)
{
    std::vector<fs::path> folders;
    std::error_code error;
    // The prefix may itself be reached through links, so it is resolved once and serves as the
    // base of the comparison below.
    const fs::path resolvedPrefix = fs::canonical(prefix, error);
    if (error)
        return folders;
    const fs::path users = prefix / "drive_c" / "users";
    // The error_code forms end the loop on a failed open or step, keeping the folders found so
    // far.
    for (fs::directory_iterator it(users, error), end; !error && it != end; it.increment(error)) {
        const fs::path tail = fs::path("drive_c") / "users" / it->path().filename() / "AppData" / "Roaming" / "SketchUp";
        std::error_code resolving;
        // Equal paths mean that no component below the prefix is a link. If users/ana links to
        // /home/ana, the left side becomes /home/ana/AppData/Roaming/SketchUp and differs, so that
        // user is skipped. canonical also fails when the folder does not exist.
        if (fs::canonical(prefix / tail, resolving) == resolvedPrefix / tail && !resolving)
            folders.push_back(prefix / tail);
    }
    return folders;
}

} // namespace

std::optional<fs::path> userWinePrefix(const char* winePrefixVariable, const fs::path& home)
{
    // An empty variable counts as unset. A relative one gives no prefix at all and does not fall
    // back to ~/.wine.
    if (winePrefixVariable && *winePrefixVariable) {
        const fs::path prefix(winePrefixVariable);
        if (!prefix.is_absolute())
            return std::nullopt;
        return prefix;
    }
    return home / ".wine";
}

std::vector<PluginsFolder> pluginsCandidates(const fs::path& dataHome, const std::optional<fs::path>& winePrefix)
{
    std::vector<PluginsFolder> candidates;
    // This form of the iterator throws, so an unreadable data folder ends the command, unlike the
    // Wine loops below.
    for (const fs::directory_entry& entry : fs::directory_iterator(dataHome))
        addCandidate(candidates, entry.path(), dataHome);
    if (winePrefix) {
        for (const fs::path& root : wineSketchUpFolders(*winePrefix)) {
            // A fresh error for each root, so one unreadable folder does not stop the search in
            // the next.
            std::error_code error;
            for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
                addCandidate(candidates, it->path(), root);
        }
    }
    // Newest version first wherever it lies; one version in two places in path order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const PluginsFolder& a, const PluginsFolder& b) {
        // Titles compare as text, which puts "SketchUp 2024" before "SketchUp 2023" because the
        // years have equal length.
        const std::string aVersion = versionTitle(a.plugins);
        const std::string bVersion = versionTitle(b.plugins);
        if (aVersion != bVersion)
            return aVersion > bVersion;
        return a.plugins.string() > b.plugins.string();
    });
    return candidates;
}

std::string versionTitle(const fs::path& pluginsDir)
{
    // For ".../SketchUp 2024/SketchUp/Plugins" the two steps up leave ".../SketchUp 2024". The
    // path must not end in a slash, which would use up one of the steps.
    return pluginsDir.parent_path().parent_path().filename().string();
}

Task<Outcome> run(GtkWindow* window, bool& isInstalling, fs::path dataHome, std::optional<fs::path> winePrefix,
                  ExtensionInstallDialogs& dialogs)
{
    // The null test must come first. The flag is tested before InstallingMark exists, so a refused
    // call cannot clear the flag of the install that is running.
    if (!window || !WindowSheet::isVisible(window) || WindowSheet::attachedSheet(window) || isInstalling)
        co_return Outcome::busy;
    InstallingMark mark(isInstalling);
    // The window must outlive the three sheets' pointers to it.
    std::unique_ptr<GtkWindow, void (*)(GtkWindow*)> held(GTK_WINDOW(g_object_ref(window)),
                                                          [](GtkWindow* w) { g_object_unref(w); });

    // Listed before the first sheet, so that without a usable version the user is not asked for
    // anything.
    const std::vector<PluginsFolder> candidates = pluginsCandidates(dataHome, winePrefix);
    if (candidates.empty())
        throw SketchUpInstaller::Failure(SketchUpInstaller::Failure::Kind::invalidDestination);

    const std::optional<fs::path> archive = co_await dialogs.chooseArchive(window);
    if (!archive)
        co_return Outcome::cancelled;

    std::vector<std::string> versions;
    for (const PluginsFolder& candidate : candidates)
        versions.push_back(versionTitle(candidate.plugins));
    const std::optional<std::size_t> chosen =
        co_await dialogs.chooseVersion(window, archive->filename().string(), versions);
    // The dialogs are an interface, so the index is checked here again before it selects a folder.
    if (!chosen || *chosen >= candidates.size())
        co_return Outcome::cancelled;

    // A failure here throws past the success sheet, and the mark still clears the flag on the way
    // out.
    SketchUpInstaller::install(*archive, candidates[*chosen].plugins, candidates[*chosen].root);
    co_await dialogs.showInstalled(window);
    co_return Outcome::installed;
}

} // namespace ExtensionInstall

} // namespace pellomar
