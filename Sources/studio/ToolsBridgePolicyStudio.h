#pragma once

// The studio tools' rules in the bridge's rule namespace: the studio file server (what counts as its share,
// which project paths the page may name, and the no-follow walk to a verified folder on it), the SketchUp
// Plugins folder and extension-archive entry names, and the page's calendar request.
// All pure except resolveServerFolder and validateSketchUpPluginsDir, which read the file system.

#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "studio/DeviceCalendar.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {
class MountTable;
}

namespace pellomar::ToolsBridgePolicy {

// ---- Studio file server ----

inline constexpr std::string_view studioServerShare = "Data";
inline constexpr std::size_t maxServerRelativePathUTF8Bytes = 1024;
inline constexpr std::size_t maxServerPathComponentUTF8Bytes = 255;
// Package folders are refused by extension, compared in lower case.
inline constexpr std::array<std::string_view, 13> disallowedServerPathExtensions{
    "app", "pkg", "mpkg", "bundle", "framework", "kext", "xpc", "plugin", "prefpane", "action", "workflow",
    "command", "tool"};

// The configured file-server address (an IPv4 literal); host comparisons against it are exact.
const std::string& studioServerHost(const DeploymentConfig& config);
// The configured SMB port (445 in a release); 0 when the configuration holds no valid port.
std::uint16_t studioServerPort(const DeploymentConfig& config);
// "smb://<address>:<port>/Data"
std::string studioServerURL(const DeploymentConfig& config);

// A mount of the studio share that passed every check.
struct VerifiedMount {
    std::string mountPoint; // absolute, no trailing "/"
    std::int32_t fsid0 = 0;
    std::int32_t fsid1 = 0;

    // Directory file URL of the mount point ("file:///.../").
    std::string url() const;
    bool operator==(const VerifiedMount&) const = default;
};

// A folder on the studio share reached without following links, pinned by device and inode, and by its birth
// time and inode generation where the file system keeps them: a folder removed and made again may get the
// freed inode number straight back.
struct VerifiedFolder {
    std::string url; // directory file URL: the mount root with each component appended
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t birthTime = 0;  // nanoseconds since 1970; 0 where the file system keeps none
    std::uint64_t generation = 0; // the inode's generation number; 0 where the file system gives none

    bool operator==(const VerifiedFolder&) const = default;
};

// The path's components, or nothing when the page's path is refused.
std::optional<std::vector<std::string>> validateServerRelativePath(std::string_view path);
// True when the text after the last dot, lower-cased and non-empty, is a refused package extension.
bool hasDisallowedPackageExtension(std::string_view name);
// The payload's "path" when it is a string that validateServerRelativePath accepts.
std::optional<std::string> revealProjectFolderPath(const Json& payload);
// The bytes up to the first NUL, as UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string cString(std::string_view field);
// One mount-table entry is the studio share, mounted by a named user from the configured address.
bool isStudioShareMount(std::string_view mountPoint, std::string_view fromName, std::string_view fstype,
                        const DeploymentConfig& config);
// The mount information of a network volume ("MountedByGuest", "MountedWithAuthenticationInfo",
// "MountedByKerberos", "MountedByUser", "MountedURL", "MountPath") shows an authenticated, non-guest mount
// of the studio share at the expected mount point.
bool isVerifiedStudioMountInfo(const Json& info, std::string_view expectedMountPoint, const DeploymentConfig& config);

// Walks `relativePath` below `mountRoot` (a directory file URL) one level at a time without following links and
// without leaving the root's file system. With `expectedMount`, the root must be that mount of the studio share;
// with `expectedIdentity`, the folder reached must be that same folder (URL, device and inode).
std::optional<VerifiedFolder> resolveServerFolder(std::string_view relativePath, std::string_view mountRoot,
                                                  const std::optional<VerifiedMount>& expectedMount,
                                                  const std::optional<VerifiedFolder>& expectedIdentity,
                                                  const MountTable& mounts, const DeploymentConfig& config);

// ---- SketchUp extension ----

// The Plugins folder of one SketchUp version: exactly <dataHome>/SketchUp NNNN/SketchUp/Plugins, canonical,
// and with no symbolic link anywhere below dataHome.
bool validateSketchUpPluginsDir(const std::filesystem::path& pluginsDir, const std::filesystem::path& dataHome);
// The archive's entry names are all safe, plain ASCII names and unique ignoring case.
bool validateRbzArchive(const std::vector<std::string>& entries);

// ---- Device calendars ----

// The page's calendar request, or nothing when any rule refuses it.
std::optional<DeviceCalendarRequest> deviceCalendarRequest(const Json& payload);

} // namespace pellomar::ToolsBridgePolicy
