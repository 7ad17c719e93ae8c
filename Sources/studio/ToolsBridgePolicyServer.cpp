// The studio file server's rules: what counts as its share and which folders on it the page may name.

#include "studio/ToolsBridgePolicyStudio.h"

#include "base/PercentEncoding.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "platform/MountTable.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

namespace pellomar::ToolsBridgePolicy {

namespace {

bool isGuestName(std::string_view name)
{
    return unicode::equalsIgnoringCase(name, "guest") || unicode::equalsIgnoringCase(name, "anonymous");
}

// "/" stays as it is, so the root never turns into an empty path. "/a//" loses only one slash and
// becomes "/a/".
std::string withoutOneTrailingSlash(std::string_view text)
{
    if (text.size() > 1 && text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

// Names for an SMB account: the part after a domain's ";", trimmed; nothing for an empty, guest or anonymous user.
std::optional<std::string> normalizedSMBUsername(std::string_view name)
{
    // The last semicolon counts: "STUDIO;ann" gives "ann". Trimming comes before the guest test,
    // so " guest " is still recognised.
    const std::size_t semicolon = name.rfind(';');
    if (semicolon != std::string_view::npos)
        name = name.substr(semicolon + 1);
    std::string trimmed = unicode::trimWhitespace(name);
    if (trimmed.empty() || isGuestName(trimmed))
        return std::nullopt;
    return trimmed;
}

// The user of a URL that names the studio share on the configured server.
std::optional<std::string> normalizedStudioRemountUser(const std::string& url, const DeploymentConfig& config)
{
    // With this flag GLib splits "ann:secret" at the colon, so the user read below comes without
    // the password.
    g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_HAS_PASSWORD, nullptr);
    if (!uri)
        return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // GLib reports -1 when the URL names no port; that is accepted below, while a port that is
    // given must equal the configured one.
    const int port = g_uri_get_port(uri);
    const char* user = g_uri_get_user(uri);
    // GUri gives the scheme in lower case.
    if (!scheme || std::string_view(scheme) != "smb" || !host || host != studioServerHost(config)
        || (port != -1 && port != studioServerPort(config)) || g_uri_get_query(uri) || g_uri_get_fragment(uri)
        || !user)
        return std::nullopt;
    std::optional<std::string> name = normalizedSMBUsername(user);
    if (!name)
        return std::nullopt;
    // One slash is taken off each end, so "/Data" and "/Data/" both leave "Data". A slash still
    // left means a folder below the share, which is refused.
    std::string_view path = g_uri_get_path(uri);
    if (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.find('/') != std::string_view::npos || !unicode::equalsIgnoringCase(path, studioServerShare))
        return std::nullopt;
    return name;
}

// A Boolean, or a number read as one; nothing for anything else.
std::optional<bool> boolFlag(json::JsonMember value)
{
    // The Boolean reading is tried first; after it, 0 counts as false and any other number as
    // true. Callers compare the optional with true or false, so an unreadable value matches
    // neither.
    if (const std::optional<bool> flag = json::asBool(value))
        return flag;
    if (const std::optional<double> number = json::asDouble(value))
        return *number != 0;
    return std::nullopt;
}

bool isMountPointShape(std::string_view mountPoint)
{
    // The root itself and a trailing slash are refused, so the component loop starts after the
    // first slash and an empty component can only come from "//".
    if (!mountPoint.starts_with('/') || mountPoint.size() <= 1 || mountPoint.ends_with('/'))
        return false;
    for (std::string_view component : unicode::splitKeepingEmpty(mountPoint.substr(1), '/')) {
        if (component.empty() || component == "." || component == "..")
            return false;
    }
    return true;
}

std::optional<std::string> pathFromFileURL(std::string_view url)
{
    g_autofree char* hostname = nullptr;
    // GLib decodes the percent escapes and hands back the host separately. A URL that names a host
    // is refused, since its path would not be meant for this machine.
    g_autofree char* path = g_filename_from_uri(std::string(url).c_str(), &hostname, nullptr);
    if (!path || (hostname && *hostname))
        return std::nullopt;
    return std::string(path);
}

// Birth time and inode generation of an open folder, each 0 when the file system does not tell.
std::pair<std::uint64_t, std::uint64_t> incarnationOf(int fd)
{
    std::uint64_t birth = 0;
    struct statx status {};
    // The returned mask is checked because statx can succeed without filling in the birth time. A
    // time before 1970 is left at 0, as the unsigned cast would wrap. 2 s and 5 ns give
    // 2000000005.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) == 0
        && (status.stx_mask & STATX_BTIME) && status.stx_btime.tv_sec >= 0)
        birth = static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1'000'000'000u + status.stx_btime.tv_nsec;
    int version = 0;
    // The cast goes through 32 unsigned bits: a version of -1 becomes 4294967295 and is not
    // sign-extended to 64 bits.
    const std::uint64_t generation =
        ::ioctl(fd, FS_IOC_GETVERSION, &version) == 0 ? static_cast<std::uint32_t>(version) : 0;
    return {birth, generation};
}

std::string directoryFileURL(const std::string& path)
{
    // The conversion fails for a path that is not absolute. The empty text then returned is what
    // resolveServerFolder tests before it hands out a folder.
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return {};
    std::string text(uri);
    if (!text.ends_with('/'))
        text += '/';
    return text;
}

} // namespace

const std::string& studioServerHost(const DeploymentConfig& config) { return config.fileServerAddress; }

std::uint16_t studioServerPort(const DeploymentConfig& config)
{
    // The range is checked before narrowing, because 65537 would otherwise turn into port 1.
    if (config.fileServerPort < 1 || config.fileServerPort > 65535)
        return 0;
    return static_cast<std::uint16_t>(config.fileServerPort);
}

std::string studioServerURL(const DeploymentConfig& config)
{
    return "smb://" + studioServerHost(config) + ":" + std::to_string(studioServerPort(config)) + "/"
        + std::string(studioServerShare);
}

std::string VerifiedMount::url() const { return directoryFileURL(mountPoint); }

bool hasDisallowedPackageExtension(std::string_view name)
{
    // Only the last dot counts: "a.app.old" passes, while "Tool.APP" and ".app" are refused. A
    // name without a dot, or ending in one, has no extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return false;
    const std::string extension = unicode::lowercased(name.substr(dot + 1));
    return std::find(disallowedServerPathExtensions.begin(), disallowedServerPathExtensions.end(), extension)
        != disallowedServerPathExtensions.end();
}

std::optional<std::vector<std::string>> validateServerRelativePath(std::string_view path)
{
    // The cheap tests on the whole text come first. Absolute paths, control characters and
    // backslashes are refused, not cleaned up, so the page never gets a folder other than the one
    // it spelled.
    if (path.empty() || path.size() > maxServerRelativePathUTF8Bytes || unicode::containsCc(path)
        || path.starts_with('/') || path.ends_with('/') || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> components;
    for (std::string_view component : unicode::splitKeepingEmpty(path, '/')) {
        // Empty components are kept by the split so that "a//b" is refused here. The extension
        // rule covers every level, so "Show.app/Contents" fails at its first component.
        if (component.empty() || component.size() > maxServerPathComponentUTF8Bytes || component == "."
            || component == ".." || hasDisallowedPackageExtension(component))
            return std::nullopt;
        // Ill-formed bytes are replaced in the returned component, so it can differ from the input
        // text.
        components.push_back(unicode::utf8WithReplacement(component));
    }
    return components;
}

std::optional<std::string> revealProjectFolderPath(const Json& payload)
{
    std::optional<std::string> path = json::asString(json::member(payload, "path"));
    // Validation is used only as a test: the path is returned as the page sent it, not rejoined
    // from its components.
    if (!path || !validateServerRelativePath(*path))
        return std::nullopt;
    return path;
}

std::string cString(std::string_view field)
{
    // Without a NUL, find() gives npos and substr() takes the whole field, so a field filled to
    // its last byte works too.
    return unicode::utf8WithReplacement(field.substr(0, field.find('\0')));
}

// Takes a source name such as "//STUDIO;ann:pw@host:445/Data" apart from the outside in: the share
// after the first slash, then the user and host around the "@". Every part must be present except
// domain, password and port.
bool isStudioShareMount(std::string_view mountPoint, std::string_view fromName, std::string_view fstype,
                        const DeploymentConfig& config)
{
    if (fstype != "smbfs" || !isMountPointShape(mountPoint))
        return false;
    if (!fromName.starts_with("//") || unicode::containsCc(fromName))
        return false;
    const std::string_view rest = fromName.substr(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return false;
    const std::string_view authority = rest.substr(0, slash);
    std::string_view share = rest.substr(slash + 1);
    if (share.ends_with('/'))
        share.remove_suffix(1);
    // A further slash means that a folder inside the share was mounted, which does not count as
    // the share. "?" and "#" are refused as well.
    if (authority.empty() || share.empty() || share.find_first_of("/?#") != std::string_view::npos
        || !unicode::equalsIgnoringCase(share, studioServerShare))
        return false;

    // The last "@" separates user and host, so an unescaped "@" inside the user part stays with
    // the user. Without any "@" no user is named, and the mount is refused.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return false;
    std::string_view user = authority.substr(0, at);
    const std::string_view hostPart = authority.substr(at + 1);
    // Password and domain are cut off before the percent escapes are decoded; otherwise an escaped
    // ":" or ";" within the name would be taken for a separator. "STUDIO;ann:pw" becomes
    // "STUDIO;ann", then "ann".
    user = user.substr(0, user.find(':'));
    if (const std::size_t semicolon = user.rfind(';'); semicolon != std::string_view::npos)
        user = user.substr(semicolon + 1);
    // A name with a malformed escape is used undecoded. Decoding comes before the guest test so
    // that "%67uest" is caught as "guest".
    const std::string decoded = strictlyPercentDecode(user).value_or(std::string(user));
    const std::string name = unicode::trimWhitespace(decoded);
    if (name.empty() || isGuestName(name))
        return false;

    // A missing port is accepted. A given port is compared as text, so "0445" does not match 445.
    const std::size_t colon = hostPart.find(':');
    if (colon == std::string_view::npos)
        return hostPart == studioServerHost(config);
    return hostPart.substr(0, colon) == studioServerHost(config)
        && hostPart.substr(colon + 1) == std::to_string(studioServerPort(config));
}

// Several independent members must agree: not a guest, authenticated in some way, and the same
// user in both "MountedByUser" and the mount's URL. A missing member counts against the mount,
// except for "MountedByGuest" and "MountPath".
bool isVerifiedStudioMountInfo(const Json& info, std::string_view expectedMountPoint, const DeploymentConfig& config)
{
    const json::JsonMember guest = json::member(info, "MountedByGuest");
    // When present, the flag must read as false. An unreadable value gives an empty optional,
    // which differs from false and is refused.
    if (!guest.isAbsent() && boolFlag(guest) != false)
        return false;
    if (boolFlag(json::member(info, "MountedWithAuthenticationInfo")) != true
        && boolFlag(json::member(info, "MountedByKerberos")) != true)
        return false;

    const std::optional<std::string> mountedBy = json::asString(json::member(info, "MountedByUser"));
    const std::optional<std::string> user = mountedBy ? normalizedSMBUsername(*mountedBy) : std::nullopt;
    if (!user)
        return false;

    const std::optional<std::string> url = json::asString(json::member(info, "MountedURL"));
    const std::optional<std::string> urlUser = url ? normalizedStudioRemountUser(*url, config) : std::nullopt;
    // User names are compared ignoring case, so "Ann" in one member matches "ann" in the other.
    // The URL's user has already passed the host, port and share checks.
    if (!urlUser || !unicode::equalsIgnoringCase(*urlUser, *user))
        return false;

    const json::JsonMember mountPath = json::member(info, "MountPath");
    if (mountPath.isAbsent())
        return true;
    const std::optional<std::string> path = json::asString(mountPath);
    // A "MountPath" that is present but not text is refused. One trailing slash on either side
    // makes no difference.
    return path && withoutOneTrailingSlash(*path) == withoutOneTrailingSlash(expectedMountPoint);
}

// Holds an open descriptor for each level and opens the next one from it, so renaming a parent
// during the walk cannot lead it elsewhere. The text is checked first, then the root, then each
// level, and last the identity of the folder reached.
std::optional<VerifiedFolder> resolveServerFolder(std::string_view relativePath, std::string_view mountRoot,
                                                  const std::optional<VerifiedMount>& expectedMount,
                                                  const std::optional<VerifiedFolder>& expectedIdentity,
                                                  const MountTable& mounts, const DeploymentConfig& config)
{
    const std::optional<std::vector<std::string>> components = validateServerRelativePath(relativePath);
    if (!components)
        return std::nullopt;
    std::optional<std::string> rootPath = pathFromFileURL(mountRoot);
    // The root directory is refused as a mount root. The trailing slash of a directory URL is
    // dropped next, so that the path can equal VerifiedMount's mountPoint.
    if (!rootPath || !rootPath->starts_with('/') || *rootPath == "/")
        return std::nullopt;
    *rootPath = withoutOneTrailingSlash(*rootPath);

    try {
        // Everything after this works from the opened root; its device number is the reference for
        // each folder below.
        UniqueFd current = openDirectoryPath(*rootPath, FinalLink::refuse);
        const dev_t rootDevice = statFd(current.get()).device;

        if (expectedMount) {
            // The path alone could now belong to another mount, so the device's major and minor
            // numbers must also match the stored fsid pair.
            if (*rootPath != expectedMount->mountPoint
                || static_cast<std::int32_t>(major(rootDevice)) != expectedMount->fsid0
                || static_cast<std::int32_t>(minor(rootDevice)) != expectedMount->fsid1)
                return std::nullopt;
            // Device numbers do not tell what is mounted. The mount table is asked through the
            // open descriptor, and its entry must still describe the studio share.
            const std::optional<MountTableEntry> mount = mounts.mountOf(current.get());
            if (!mount
                || !isStudioShareMount(cString(mount->mountOnName), cString(mount->mountFromName),
                                       cString(mount->fsTypeName), config))
                return std::nullopt;
        }

        std::string folderPath = *rootPath;
        for (const std::string& component : *components) {
            // Repeated on the components as returned, whose ill-formed bytes have been replaced
            // since they were validated.
            if (hasDisallowedPackageExtension(component))
                return std::nullopt;
            UniqueFd next = openDirectoryAt(current.get(), component);
            // A folder of another volume mounted inside the share is not part of it.
            if (statFd(next.get()).device != rootDevice)
                return std::nullopt;
            current = std::move(next);
            folderPath += "/" + component;
            // The caller receives a URL, not the descriptor, so the path built so far must also
            // name a real directory when looked up by name.
            const std::optional<FileStatus> byPath = statAtIfExists(AT_FDCWD, folderPath);
            if (!byPath || !byPath->isDirectory() || byPath->isSymbolicLink())
                return std::nullopt;
        }

        // The identity is read from the descriptor the walk ended on, not from the path.
        const FileStatus status = statFd(current.get());
        const auto [birthTime, generation] = incarnationOf(current.get());
        VerifiedFolder folder{directoryFileURL(folderPath), static_cast<std::uint64_t>(status.device),
                              static_cast<std::uint64_t>(status.inode), birthTime, generation};
        // The comparison covers all five fields, birth time and generation included. Where the
        // file system gives neither, both are 0 on each side and do not affect the result.
        if (folder.url.empty() || (expectedIdentity && folder != *expectedIdentity))
            return std::nullopt;
        return folder;
    } catch (const FileError&) {
        // A missing folder, a refused link or a failed read all end as "no folder"; the caller
        // does not learn which. Exceptions of other types pass through.
        return std::nullopt;
    }
}

} // namespace pellomar::ToolsBridgePolicy
