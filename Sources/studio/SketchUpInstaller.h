#pragma once

// Installs the elevations tool's SketchUp extension ("pl_elevations.rb" and the folder "pl_elevations") from an
// ".rbz" archive into one SketchUp Plugins folder. The archive's central directory is listed and checked by our
// own reader before libarchive extracts anything; extraction goes into a private temporary folder beside the
// Plugins folder, and the two items are moved in with exclusive renames, so nothing present is ever replaced.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace pellomar::SketchUpInstaller {

class Failure : public std::exception {
public:
    enum class Kind { invalidArchive, invalidDestination, alreadyInstalled, cannotInstall };

    explicit Failure(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    // The user-facing sentence of the case.
    const char* what() const noexcept override;

private:
    Kind kind_;
};

inline constexpr std::string_view extensionFolderName = "pl_elevations";
inline constexpr std::string_view extensionScriptName = "pl_elevations.rb";
inline constexpr std::string_view archiveExtension = "rbz";
inline constexpr std::int64_t maxArchiveBytes = 16'777'216;
inline constexpr std::size_t minArchiveBytes = 22;
inline constexpr std::size_t maxCommentBytes = 65'535;
inline constexpr int maxEntries = 512;
inline constexpr std::size_t maxEntryNameBytes = 1024;
inline constexpr std::size_t maxEntryComponentBytes = 255;
inline constexpr std::int64_t extractionBudgetBytes = 67'108'864;
inline constexpr std::size_t extractionChunkBytes = 65'536;

// Installs the extension from `archive` into `pluginsDir`, which must be
// <dataHome>/SketchUp NNNN/SketchUp/Plugins (dataHome: $XDG_DATA_HOME, where the user's application data lives).
// Throws Failure, or FileError / std::system_error for a failed read, write or folder creation.
void install(const std::filesystem::path& archive, const std::filesystem::path& pluginsDir,
             const std::filesystem::path& dataHome);

// Lists and checks the archive's entries from its central directory alone (no decompression).
// Throws Failure(invalidArchive) on any refusal.
std::set<std::string> zipPaths(std::string_view archiveBytes);

namespace detail {
// install() with a hook that runs after the folder was moved into the Plugins folder and before the script
// follows it, so tests can make the second rename meet an existing item.
void install(const std::filesystem::path& archive, const std::filesystem::path& pluginsDir,
             const std::filesystem::path& dataHome, const std::function<void()>& betweenRenames);
} // namespace detail

} // namespace pellomar::SketchUpInstaller
