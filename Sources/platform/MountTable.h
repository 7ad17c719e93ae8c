#pragma once

// The mounted file systems, presented the way the studio share rules read a mount: a mount point, a source that
// names an SMB share as "//[domain;]user@host[:port]/share", and a type name that is "smbfs" for every SMB share
// (a kernel cifs mount set up by an administrator, or a desktop user's GVfs share), plus the volume information
// of such a share. ProcMountTable is the Linux realization; tests use a fake.

#include "base/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

struct MountTableEntry {
    std::string mountOnName;   // the mount point
    std::string mountFromName; // SMB shares: "//[domain;]user@host[:port]/share"; others: the kernel's source
    std::string fsTypeName;    // "smbfs" for SMB shares, else the kernel's type name
    std::int32_t fsid0 = 0;    // the volume's device number: major
    std::int32_t fsid1 = 0;    //                              minor

    bool operator==(const MountTableEntry&) const = default;
};

class MountTable {
public:
    virtual ~MountTable() = default;

    // Every mount in table order. Asks no server, but may wait for the desktop's FUSE mount of GVfs shares, which
    // has no thread left to answer once a stalled server holds them all: call it where a wait may be given up.
    virtual std::vector<MountTableEntry> snapshot() const = 0;
    // The mount that holds an open file or folder; nothing when it cannot be told.
    virtual std::optional<MountTableEntry> mountOf(int fd) const = 0;
    // For an SMB share mounted at exactly `mountPoint`: an object with "MountedByGuest",
    // "MountedWithAuthenticationInfo", "MountedByKerberos" (Booleans), "MountedByUser" (string, when a user is
    // known), "MountedURL" ("smb://user@host[:port]/share") and "MountPath". Nothing for any other mount.
    virtual std::optional<Json> mountInformation(std::string_view mountPoint) const = 0;
};

// ---- The pieces of the Linux realization, exposed for tests ----

// One line of /proc/self/mountinfo, with the octal escapes of its text fields undone.
struct MountInfoLine {
    std::uint64_t mountId = 0;
    std::uint64_t parentId = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;
    std::string mountPoint;
    std::string mountOptions;
    std::string fsType;
    std::string source;
    std::string superOptions;
};

// Lines that do not have the expected shape are skipped.
std::vector<MountInfoLine> parseMountInfo(std::string_view text);
// "\040" -> " ", "\134" -> "\": every backslash followed by three octal digits.
std::string unescapeMountField(std::string_view field);

// An SMB share as a mount names it.
struct SmbShareMount {
    std::string domain;
    std::string user; // empty: mounted as a guest
    std::string host;
    std::string port; // empty: the default port
    std::string share;
    bool kerberos = false;

    bool operator==(const SmbShareMount&) const = default;
};

// A kernel cifs (or smb3) mount: the source "//host/share" with the user, domain, port and security of its
// options. Nothing for other types or a source that does not name a share.
std::optional<SmbShareMount> cifsShare(const MountInfoLine& line);
// A folder of the GVfs FUSE mount named like "smb-share:domain=D,server=S,share=s,user=u". Nothing when the
// decoded server is not a plain host name or address, or the share name holds anything but letters, digits,
// ".", "-", "_", space and "$".
std::optional<SmbShareMount> gvfsShare(std::string_view folderName);
// "//[domain;]user@host[:port]/share", with "%", "@", ":", ";", "/" and the like in domain and user
// percent-encoded; no "@" part for a guest.
std::string smbFromName(const SmbShareMount& share);
// The volume information described at MountTable::mountInformation.
Json smbMountInformation(const SmbShareMount& share, std::string_view mountPoint);

} // namespace pellomar
