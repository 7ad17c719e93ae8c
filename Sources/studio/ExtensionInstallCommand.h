#pragma once

// The command that installs the elevations tool's SketchUp extension: on a window that can host its dialogs,
// it offers the SketchUp versions found under the user's data folder and in the user's Wine prefix, where
// SketchUp runs on Linux (newest first), lets the user choose the
// ".rbz" archive and the version in two sheets, installs, and confirms in a third sheet. One at a time: the
// caller's `isInstalling` flag is set from the gate until the command ends, however it ends.

#include "base/async/Task.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace pellomar {

// The command's three dialogs, each a sheet on `window`; the answer arrives without blocking the main loop.
class ExtensionInstallDialogs {
public:
    virtual ~ExtensionInstallDialogs() = default;
    // The chosen archive, or none when cancelled.
    virtual Task<std::optional<std::filesystem::path>> chooseArchive(GtkWindow* window) = 0;
    // The index into `versions` chosen with "Install Extension", or none when cancelled.
    virtual Task<std::optional<std::size_t>> chooseVersion(GtkWindow* window, std::string archiveName,
                                                           std::vector<std::string> versions) = 0;
    // Until the success sheet is dismissed.
    virtual Task<void> showInstalled(GtkWindow* window) = 0;
};

// The real dialogs: a GTK file chooser and two message dialogs.
class GtkExtensionInstallDialogs final : public ExtensionInstallDialogs {
public:
    Task<std::optional<std::filesystem::path>> chooseArchive(GtkWindow* window) override;
    Task<std::optional<std::size_t>> chooseVersion(GtkWindow* window, std::string archiveName,
                                                   std::vector<std::string> versions) override;
    Task<void> showInstalled(GtkWindow* window) override;
};

namespace ExtensionInstall {

inline constexpr std::string_view chooserTitle = "Choose the PL Zidodedudu extension";
inline constexpr std::string_view chooserButton = "Choose Extension";
inline constexpr std::string_view versionMessage = "Install the PL Zidodedudu extension?";
inline constexpr std::string_view versionInformationStart = "Selected file: ";
inline constexpr std::string_view versionInformationEnd =
    "\nChoose your SketchUp version. Install only the .rbz supplied by Pellomar. SketchUp runs extension code when "
    "it opens.";
inline constexpr std::string_view installButton = "Install Extension";
inline constexpr std::string_view cancelButton = "Cancel";
inline constexpr std::string_view installedMessage = "PL Zidodedudu is installed";
inline constexpr std::string_view installedInformation = "Restart SketchUp to load the extension.";
inline constexpr int versionPopUpWidth = 220;
inline constexpr int versionPopUpHeight = 26;

enum class Outcome {
    busy,      // the gate refused: no usable window, a sheet open, or an install running; nothing shown
    cancelled, // the user stopped at one of the two choices
    installed,
};

// A SketchUp version's Plugins folder and the folder below which the Plugins-folder rule holds for it.
struct PluginsFolder {
    std::filesystem::path plugins;
    std::filesystem::path root;
    bool operator==(const PluginsFolder&) const = default;
};

// The user's Wine prefix: `winePrefixVariable` ($WINEPREFIX) when set, else ~/.wine; none when the variable
// is not an absolute path.
std::optional<std::filesystem::path> userWinePrefix(const char* winePrefixVariable, const std::filesystem::path& home);

// The Plugins folders that pass the Plugins-folder rule: those of the SketchUp versions below `dataHome`, and
// those of SketchUp under Wine in `winePrefix`
// (drive_c/users/<name>/AppData/Roaming/SketchUp/SketchUp NNNN/SketchUp/Plugins, with no symbolic link below
// the prefix), newest version first. Throws std::filesystem::filesystem_error when `dataHome` cannot be
// listed; a Wine prefix that cannot be read offers nothing.
std::vector<PluginsFolder> pluginsCandidates(const std::filesystem::path& dataHome,
                                             const std::optional<std::filesystem::path>& winePrefix);

// The version's title of a Plugins folder: the name two levels above it ("SketchUp 2024").
std::string versionTitle(const std::filesystem::path& pluginsDir);

// Runs the command on `window`. Throws SketchUpInstaller::Failure (invalidDestination before any dialog when
// no version is found), the listing's error and the installer's errors unchanged.
Task<Outcome> run(GtkWindow* window, bool& isInstalling, std::filesystem::path dataHome,
                  std::optional<std::filesystem::path> winePrefix, ExtensionInstallDialogs& dialogs);

} // namespace ExtensionInstall

} // namespace pellomar
