/*
 * Reads the mount table afresh for each query and presents SMB shares in a uniform shape. mounts
 * walks the parsed lines, turns kernel cifs mounts into shares, and expands the user's own GVfs
 * mount into one entry per share folder; snapshot and mountInformation are built on it. mountOf
 * works from an open descriptor instead: it finds the mount ID, then the matching line, and for
 * GVfs takes the share from the descriptor's path without listing the folder.
 */
#include "platform/ProcMountTable.h"

#include "base/Unicode.h"

#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace pellomar {

namespace {

MountTableEntry plainEntry(const MountInfoLine& line)
{
    return {line.mountPoint, line.source, line.fsType, static_cast<std::int32_t>(line.major),
            static_cast<std::int32_t>(line.minor)};
}

MountTableEntry shareEntry(const MountInfoLine& line, std::string mountPoint, const SmbShareMount& share)
{
    return {std::move(mountPoint), smbFromName(share), "smbfs", static_cast<std::int32_t>(line.major),
            static_cast<std::int32_t>(line.minor)};
}

// The line reads like "mnt_id:" followed by a tab and the number. stoull skips the tab and throws
// when no number follows.
std::optional<std::uint64_t> mountIdFromFdInfo(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.starts_with("mnt_id:")) {
            try {
                return std::stoull(line.substr(7));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> mountIdOf(int fd)
{
    struct statx status {};
    // The empty path makes statx describe the descriptor itself, and AT_STATX_DONT_SYNC accepts
    // cached attributes rather than asking a file server. A kernel that does not know the mount ID
    // can still succeed, so the returned mask decides whether the field is valid.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) == 0
        && (status.stx_mask & STATX_MNT_ID) != 0)
        return status.stx_mnt_id;
    return mountIdFromFdInfo(fd);
}

std::optional<std::string> pathOf(int fd)
{
    std::string buffer(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a completely filled buffer is treated as a
    // truncated path.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

// The folder names at the top of the GVfs FUSE mount. gvfsd-fuse answers this listing from its own table of
// mounts, without asking any server, on one of its few threads: while look-ups on a stalled server hold them all,
// the listing waits with them.
std::vector<std::string> gvfsFolders(const std::string& mountPoint)
{
    std::vector<std::string> names;
    struct CloseDir {
        void operator()(DIR* folder) const { closedir(folder); }
    };
    std::unique_ptr<DIR, CloseDir> folder(opendir(mountPoint.c_str()));
    if (!folder)
        return names;
    while (const dirent* item = readdir(folder.get())) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

} // namespace

ProcMountTable::ProcMountTable(std::string mountInfoPath)
    : ProcMountTable(std::move(mountInfoPath), g_get_user_runtime_dir(), ::getuid())
{
}

ProcMountTable::ProcMountTable(std::string mountInfoPath, std::string runtimeFolder, uid_t user)
    : mountInfoPath_(std::move(mountInfoPath)), runtimeFolder_(std::move(runtimeFolder)), user_(user)
{
    // isOwnGvfsMount appends its own "/", so trailing ones would keep the prefix from matching. A
    // bare "/" is left alone.
    while (runtimeFolder_.size() > 1 && runtimeFolder_.ends_with('/'))
        runtimeFolder_.pop_back();
}

bool ProcMountTable::isOwnGvfsMount(const MountInfoLine& line) const
{
    // The "/" after the folder matters: "/run/user/1000" must not match a mount below
    // "/run/user/10001".
    if (line.fsType != gvfsFuseType || runtimeFolder_.empty() || !runtimeFolder_.starts_with('/')
        || !line.mountPoint.starts_with(runtimeFolder_ + "/"))
        return false;
    // Whole options are compared, so user 100 does not match "user_id=1000".
    const std::string owner = "user_id=" + std::to_string(user_);
    for (std::string_view option : unicode::splitKeepingEmpty(line.superOptions, ',')) {
        if (option == owner)
            return true;
    }
    return false;
}

// A file that cannot be opened gives empty text and therefore an empty table, not an error.
std::vector<MountInfoLine> ProcMountTable::readLines() const
{
    std::ifstream file(mountInfoPath_);
    std::ostringstream text;
    text << file.rdbuf();
    return parseMountInfo(text.str());
}

std::vector<ProcMountTable::Mount> ProcMountTable::mounts() const
{
    std::vector<Mount> mounts;
    for (const MountInfoLine& line : readLines()) {
        if (const std::optional<SmbShareMount> share = cifsShare(line)) {
            mounts.push_back({shareEntry(line, line.mountPoint, *share), share});
            continue;
        }
        // The FUSE mount gets its own entry ahead of its shares, and these carry its device
        // number.
        mounts.push_back({plainEntry(line), std::nullopt});
        if (!isOwnGvfsMount(line))
            continue;
        for (const std::string& name : gvfsFolders(line.mountPoint)) {
            if (const std::optional<SmbShareMount> share = gvfsShare(name))
                mounts.push_back({shareEntry(line, line.mountPoint + "/" + name, *share), share});
        }
    }
    return mounts;
}

std::vector<MountTableEntry> ProcMountTable::snapshot() const
{
    std::vector<MountTableEntry> entries;
    for (Mount& mount : mounts())
        entries.push_back(std::move(mount.entry));
    return entries;
}

// Gives nothing when the mount ID cannot be found or no line carries it. A GVfs descriptor whose
// path or folder name gives no share is reported as the plain FUSE mount.
std::optional<MountTableEntry> ProcMountTable::mountOf(int fd) const
{
    const std::optional<std::uint64_t> mountId = mountIdOf(fd);
    if (!mountId)
        return std::nullopt;
    for (const MountInfoLine& line : readLines()) {
        if (line.mountId != *mountId)
            continue;
        if (const std::optional<SmbShareMount> share = cifsShare(line))
            return shareEntry(line, line.mountPoint, *share);
        if (isOwnGvfsMount(line)) {
            // Every GVfs share lives on the one FUSE mount: the share is the first folder below it.
            const std::optional<std::string> path = pathOf(fd);
            const std::string prefix = line.mountPoint + "/";
            if (path && path->starts_with(prefix)) {
                // For "/run/user/1000/gvfs/smb-share:server=nas,share=media/a.wav" the rest starts
                // at "smb-share:" and the name ends before "/a.wav". A descriptor of the share
                // folder itself has no further slash, and the whole rest is the name.
                const std::string rest = path->substr(prefix.size());
                const std::string name = rest.substr(0, rest.find('/'));
                if (const std::optional<SmbShareMount> share = gvfsShare(name))
                    return shareEntry(line, prefix + name, *share);
            }
        }
        return plainEntry(line);
    }
    return std::nullopt;
}

std::optional<Json> ProcMountTable::mountInformation(std::string_view mountPoint) const
{
    for (const Mount& mount : mounts()) {
        // Plain mounts at the same place are passed over. The comparison is exact, so a path with
        // an extra trailing "/" finds nothing.
        if (mount.share && mount.entry.mountOnName == mountPoint)
            return smbMountInformation(*mount.share, mountPoint);
    }
    return std::nullopt;
}

} // namespace pellomar
