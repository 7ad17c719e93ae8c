#pragma once

// The command that installs the elevations tool's SketchUp extension: on a window that can host its dialogs,
// it offers the SketchUp versions found under the user's data folder (newest first), lets the user choose the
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

// The Plugins folders of the SketchUp versions below `dataHome` that pass the Plugins-folder rule, in descending
// path order (newest version first). Throws std::filesystem::filesystem_error when `dataHome` cannot be listed.
std::vector<std::filesystem::path> pluginsCandidates(const std::filesystem::path& dataHome);

// The version's title of a Plugins folder: the name two levels above it ("SketchUp 2024").
std::string versionTitle(const std::filesystem::path& pluginsDir);

// Runs the command on `window`. Throws SketchUpInstaller::Failure (invalidDestination before any dialog when
// no version is found), the listing's error and the installer's errors unchanged.
Task<Outcome> run(GtkWindow* window, bool& isInstalling, std::filesystem::path dataHome,
                  ExtensionInstallDialogs& dialogs);

} // namespace ExtensionInstall

} // namespace pellomar
