#pragma once

#include "platform/MountTable.h"

#include <string>

namespace pellomar {

// The mount table read from /proc/self/mountinfo. Kernel cifs mounts are presented as SMB shares; the GVfs FUSE
// mount is presented as itself followed by one SMB share per "smb-share:..." folder in it.
class ProcMountTable final : public MountTable {
public:
    explicit ProcMountTable(std::string mountInfoPath = "/proc/self/mountinfo");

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

    std::string mountInfoPath_;
};

} // namespace pellomar
