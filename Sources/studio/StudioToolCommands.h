#pragma once

// The studio tool commands that touch the user's own computer: the Pellomar Tools folder under the user's data
// folder, and the elevations tool, a self-contained executable (AppImage) named "PL Zidodedudu.AppImage" in
// "/Applications" or "~/Applications", started in a session of its own with an argument vector. No symbolic link
// is followed where a path decides what is opened or run.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::ToolsBridgePolicy {

inline constexpr std::string_view elevationsToolName = "PL Zidodedudu.AppImage";

// The two folders searched for the elevations tool, in order.
struct ApplicationsFolders {
    std::filesystem::path system = "/Applications";
    std::filesystem::path user; // <home>/Applications

    // The home's own symbolic links are resolved first.
    static ApplicationsFolders forHome(const std::filesystem::path& home);
};

// The tool's path in `applicationsDir`, which must be one of `folders`; none when another folder is named or
// when the tool or a folder above it is a symbolic link (or the tool is not there).
std::optional<std::filesystem::path> elevationsLaunchSpec(const std::filesystem::path& applicationsDir,
                                                          const ApplicationsFolders& folders);

// An application we may start: a regular file (not a link) that we may execute, in the AppImage format (an ELF
// image carrying the AppImage magic).
bool isApplication(const std::filesystem::path& path);

} // namespace pellomar::ToolsBridgePolicy

namespace pellomar::StudioTools {

// Where the Tools folder lives below the user's data folder.
inline constexpr std::string_view toolsFolderComponents[] = {"Pellomar", "Tools"};

// The Tools folder below `dataHome` (its links resolved), made when missing; none, with nothing made, when
// "Pellomar" or "Tools" is a symbolic link. Throws std::filesystem::filesystem_error for a failed listing or
// creation.
std::optional<std::filesystem::path> prepareToolsFolder(const std::filesystem::path& dataHome);

enum class LaunchOutcome { launched, missing, cannotLaunch };

// Starts the program at the path `argv[0]` in a session of its own, with `argv` as its argument vector; a file
// the kernel will not execute is not started, and no shell is ever tried. The default main context reaps it when
// it ends. False when it could not be started.
using Launcher = std::function<bool(const std::vector<std::string>& argv)>;
bool launchDetached(const std::vector<std::string>& argv);

// Starts the first elevations tool found that is an application; a failed start ends the search.
LaunchOutcome launchElevations(const ToolsBridgePolicy::ApplicationsFolders& folders,
                               const Launcher& launch = launchDetached);

} // namespace pellomar::StudioTools
