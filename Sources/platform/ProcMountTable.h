#pragma once

#include "platform/MountTable.h"

#include <string>
#include <sys/types.h>

namespace pellomar {

// The mount table read from /proc/self/mountinfo. Kernel cifs mounts are presented as SMB shares; the user's own
// GVfs FUSE mount (mounted for this user, in the user's runtime folder) is presented as itself followed by one
// SMB share per "smb-share:..." folder in it. Any other FUSE mount of that type is presented as a plain mount:
// whoever runs it decides what its folders are called.
class ProcMountTable final : public MountTable {
public:
    // The user running this process, with the runtime folder GLib names for it.
    explicit ProcMountTable(std::string mountInfoPath = "/proc/self/mountinfo");
    ProcMountTable(std::string mountInfoPath, std::string runtimeFolder, uid_t user);

    std::vector<MountTableEntry> snapshot() const override;
    std::optional<MountTableEntry> mountOf(int fd) const override;
    std::optional<Json> mountInformation(std::string_view mountPoint) const override;

    static constexpr std::string_view gvfsFuseType = "fuse.gvfsd-fuse";

private:
    struct Mount {
        MountTableEntry entry;
        std::optional<SmbShareMount> share; // for an SMB share
    };

    std::vector<MountInfoLine> readLines() const;
    std::vector<Mount> mounts() const;
    bool isOwnGvfsMount(const MountInfoLine& line) const;

    std::string mountInfoPath_;
    std::string runtimeFolder_; // no trailing "/"
    uid_t user_;
};

} // namespace pellomar
