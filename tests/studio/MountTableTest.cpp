/*
 * Checks how Linux mount data becomes the share entries that ToolsBridgePolicy judges.
 * parseMountInfo splits the text into lines, cifsShare and gvfsShare read a share from a kernel
 * mount or a GVfs folder name, and smbFromName writes it back as one source string. ProcMountTable
 * gives the combined result, both as a listing and as information on one mount. Its fixture writes
 * a mountinfo file and share folders into a temporary folder, which have to agree with each other;
 * the last test asks the running system instead.
 */
#include "platform/ProcMountTable.h"

#include "studio/ToolsBridgePolicyStudio.h"
#include "support/TemporaryFolder.h"
#include "support/StudioZipFixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using ::testing::Field;
using ::testing::Optional;

// The address has to equal the server in the mount sources below, or the policy would accept none
// of them.
DeploymentConfig studioConfig()
{
    DeploymentConfig config;
    config.fileServerAddress = "10.20.30.40";
    return config;
}

TEST(MountInfo, ParsesLinesWithOptionalFieldsAndEscapes)
{
    // The first line has two optional fields before the lone "-" and the second has none, so the
    // file system type can't be found by counting fields from the left. The doubled backslash is
    // C++ spelling: the parser sees \040.
    const std::string text =
        "36 35 98:0 /mnt1 /mnt/My\\040Share rw,noatime master:1 shared:2 - cifs //10.20.30.40/Data "
        "rw,username=member\n"
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "garbage line\n"
        "40 27 0:45 / /run/user/1000/gvfs rw,nosuid,nodev,relatime - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000\n";
    const std::vector<MountInfoLine> lines = parseMountInfo(text);
    // The garbage line is dropped without ending the parse, so index 2 is the GVfs line that
    // follows it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].mountId, 36u);
    EXPECT_EQ(lines[0].parentId, 35u);
    EXPECT_EQ(lines[0].major, 98u);
    EXPECT_EQ(lines[0].minor, 0u);
    EXPECT_EQ(lines[0].root, "/mnt1");
    EXPECT_EQ(lines[0].mountPoint, "/mnt/My Share");
    EXPECT_EQ(lines[0].fsType, "cifs");
    EXPECT_EQ(lines[0].source, "//10.20.30.40/Data");
    // These are the options after the source, not the per-mount "rw,noatime" earlier in the line;
    // user name and domain are found here.
    EXPECT_EQ(lines[0].superOptions, "rw,username=member");
    EXPECT_EQ(lines[1].mountPoint, "/");
    EXPECT_EQ(lines[2].fsType, "fuse.gvfsd-fuse");
}

TEST(MountInfo, UnescapesOctalSequencesOnly)
{
    // Spaces separate the fields and newlines the records, so these characters can only appear in
    // a path as a backslash and three octal digits: space, tab, newline and the backslash itself.
    EXPECT_EQ(unescapeMountField("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
    // Two digits don't make a sequence; the text stays as it is rather than being dropped or half
    // decoded.
    EXPECT_EQ(unescapeMountField("trail\\04"), "trail\\04");
    EXPECT_EQ(unescapeMountField("not\\x41"), "not\\x41");
}

TEST(MountInfo, PresentsKernelSmbMountsAsShares)
{
    // An empty fromName means that the line yields no share at all, and the two flags after it are
    // then not looked at. studioShare is the policy's verdict on the name, which can be false for
    // a share that was read correctly.
    struct Case {
        const char* source;
        const char* options;
        std::optional<std::string> fromName;
        bool studioShare;
        bool kerberos;
    };
    // A domain goes before the user with ";", and a port follows the host. Without a user, or with
    // the user "guest", the mount is still a share but not the studio's; the same holds for a
    // subfolder of it. The share name matches in either case, and a source without a share name
    // gives nothing.
    const Case cases[] = {
        {"//10.20.30.40/Data", "rw,vers=3.1.1,username=member,uid=1000", "//member@10.20.30.40/Data", true, false},
        {"//10.20.30.40/data", "rw,username=member,domain=STUDIO", "//STUDIO;member@10.20.30.40/data", true, false},
        {"//10.20.30.40/Data", "rw,sec=krb5,cruid=1000,username=member", "//member@10.20.30.40/Data", true, true},
        {"//10.20.30.40/Data", "rw,username=member,port=445", "//member@10.20.30.40:445/Data", true, false},
        // An escaped comma belongs to the value; "@" and ":" in a user name are percent-encoded.
        {"//10.20.30.40/Data", "rw,username=a\\054b@x:y", "//a,b%40x%3Ay@10.20.30.40/Data", true, false},
        {"//10.20.30.40/Data", "rw,sec=none", "//10.20.30.40/Data", false, false},
        {"//10.20.30.40/Data", "rw,username=guest", "//guest@10.20.30.40/Data", false, false},
        {"//10.20.30.40/Data/Sub", "rw,username=member", "//member@10.20.30.40/Data/Sub", false, false},
        {"//10.20.30.40", "rw,username=member", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        MountInfoLine line;
        line.fsType = "cifs";
        line.source = c.source;
        line.superOptions = c.options;
        const std::optional<SmbShareMount> share = cifsShare(line);
        ASSERT_EQ(share.has_value(), c.fromName.has_value()) << c.source << " " << c.options;
        if (!share)
            continue;
        EXPECT_EQ(smbFromName(*share), *c.fromName);
        EXPECT_EQ(share->kerberos, c.kerberos);
        // The type passed is "smbfs" although the line says cifs, because that is the type the
        // mount table reports for kernel and GVfs shares alike.
        EXPECT_EQ(ToolsBridgePolicy::isStudioShareMount("/mnt/data", smbFromName(*share), "smbfs", studioConfig()),
                  c.studioShare)
            << c.options;
    }
    // The file system type decides: a source that merely looks like a share isn't one on ext4.
    MountInfoLine local;
    local.fsType = "ext4";
    local.source = "//10.20.30.40/Data";
    EXPECT_FALSE(cifsShare(local));
}

TEST(MountInfo, ReadsGvfsShareFolderNames)
{
    // The expected values are, in order, domain, user, server, port, share and the Kerberos flag.
    EXPECT_THAT(gvfsShare("smb-share:server=10.20.30.40,share=data,user=member"),
                Optional(SmbShareMount{"", "member", "10.20.30.40", "", "data", false}));
    // The keys may come in any order, and an escaped "@" is allowed in a user name.
    EXPECT_THAT(gvfsShare("smb-share:domain=STUDIO,port=445,server=10.20.30.40,share=data,user=first%40last"),
                Optional(SmbShareMount{"STUDIO", "first@last", "10.20.30.40", "445", "data", false}));
    EXPECT_THAT(gvfsShare("smb-share:server=10.20.30.40,share=data"), Optional(Field(&SmbShareMount::user, "")));
    // The name needs the smb-share prefix with both a server and a share. A broken escape such as
    // %zz refuses the whole name instead of being kept as text.
    EXPECT_FALSE(gvfsShare("smb-server:server=10.20.30.40"));
    EXPECT_FALSE(gvfsShare("sftp:host=10.20.30.40"));
    EXPECT_FALSE(gvfsShare("smb-share:share=data"));
    EXPECT_FALSE(gvfsShare("smb-share:server=10.20.30.40,share=d%zza"));
    // Decoded names are taken only when they are plain: a host or share that decodes to "@", "/" or ":" would
    // read as another user, server or share once written back as a mount source.
    for (const char* hostile : {"smb-share:server=x%4010.20.30.40,share=data,user=member",
                                "smb-share:server=10.20.30.40%2Fdata,share=data,user=member",
                                "smb-share:server=10.20.30.40%3A445,share=data,user=member",
                                "smb-share:server=10.20.30.40,share=data%2F..,user=member",
                                "smb-share:server=10.20.30.40,share=x%40data,user=member",
                                "smb-share:server=10.20.30.40,share=da%0Ata,user=member"})
        EXPECT_FALSE(gvfsShare(hostile)) << hostile;
    // Being plain doesn't mean letters only: a decoded space or "$" in a share is accepted, as are
    // dots and a hyphen in a server name.
    EXPECT_THAT(gvfsShare("smb-share:server=files-2.studio.example,share=Team%20Data%24"),
                Optional(SmbShareMount{"", "", "files-2.studio.example", "", "Team Data$", false}));
}

// A mount table file naming a kernel share and a GVfs FUSE mount whose share folders live in a temporary folder.
class ProcMountTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first, since create_directory doesn't create missing parents.
        fs::create_directory(gvfs());
        fs::create_directory(gvfs() / "smb-share:server=10.20.30.40,share=data,user=member");
        fs::create_directory(gvfs() / "smb-share:server=10.20.30.40,share=data");
        // A GVfs folder that isn't an SMB share; it must not turn up in the listing.
        fs::create_directory(gvfs() / "sftp:host=10.20.30.40");
        // The user id must be the one the tests pass to ProcMountTable, as the share folders are
        // read only for that user's mount.
        const std::string user = "user_id=" + std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
        const std::string text = "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                 "50 27 0:61 / /mnt/studio\\040data rw - cifs //10.20.30.40/Data "
                                 "rw,vers=3.1.1,username=member,domain=STUDIO\n"
                                 "51 27 0:62 / " + gvfs().string() + " rw - fuse.gvfsd-fuse gvfsd-fuse rw," + user + "\n";
        studiotest::writeStudioFile(mountInfo(), text);
    }

    // The runtime folder of the user the table reads for.
    fs::path runtime() const { return temp.path(); }
    // Serves both as the mount point named in the mountinfo text and as the real folder that holds
    // the share folders.
    fs::path gvfs() const { return temp.path() / "gvfs"; }
    fs::path mountInfo() const { return temp.path() / "mountinfo"; }
    // Must repeat the folder name from SetUp exactly, since it is looked up as a mount point.
    std::string memberShare() const { return (gvfs() / "smb-share:server=10.20.30.40,share=data,user=member").string(); }

    TemporaryFolder temp{"pellomar-studio"};
};

TEST_F(ProcMountTableTest, PresentsEveryMountInTheShareShape)
{
    const ProcMountTable table(mountInfo().string(), runtime().string(), ::getuid());
    std::vector<MountTableEntry> entries = table.snapshot();
    // Three mountinfo lines and two SMB share folders; the sftp folder adds nothing.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (MountTableEntry{"/", "/dev/vda", "ext4", 254, 0}));
    // The escaped space is decoded, the user and domain from the options have moved into the
    // source, and 0 and 61 are the device numbers from the line.
    EXPECT_EQ(entries[1], (MountTableEntry{"/mnt/studio data", "//STUDIO;member@10.20.30.40/Data", "smbfs", 0, 61}));
    EXPECT_EQ(entries[2], (MountTableEntry{gvfs().string(), "gvfsd-fuse", "fuse.gvfsd-fuse", 0, 62}));
    // The two GVfs shares, in listing order.
    std::sort(entries.begin() + 3, entries.end(),
              [](const MountTableEntry& a, const MountTableEntry& b) { return a.mountOnName < b.mountOnName; });
    // Sorts before the other because its path is the beginning of that one. Both carry 0:62, the
    // device of the GVfs mount they lie in, as the folders have no mountinfo lines of their own.
    EXPECT_EQ(entries[3], (MountTableEntry{(gvfs() / "smb-share:server=10.20.30.40,share=data").string(),
                                           "//10.20.30.40/data", "smbfs", 0, 62}));
    EXPECT_EQ(entries[4], (MountTableEntry{memberShare(), "//member@10.20.30.40/data", "smbfs", 0, 62}));

    EXPECT_TRUE(ToolsBridgePolicy::isStudioShareMount(entries[1].mountOnName, entries[1].mountFromName,
                                                      entries[1].fsTypeName, studioConfig()));
    EXPECT_TRUE(ToolsBridgePolicy::isStudioShareMount(entries[4].mountOnName, entries[4].mountFromName,
                                                      entries[4].fsTypeName, studioConfig()));
    // This folder name has no user, so the share isn't accepted as the studio's although server
    // and share match.
    EXPECT_FALSE(ToolsBridgePolicy::isStudioShareMount(entries[3].mountOnName, entries[3].mountFromName,
                                                       entries[3].fsTypeName, studioConfig()));
}

TEST_F(ProcMountTableTest, MountInformationOfSharesPassesTheStudioCheck)
{
    const ProcMountTable table(mountInfo().string(), runtime().string(), ::getuid());
    // One kernel mount and one GVfs share: the information built for either must satisfy the same
    // check.
    for (const std::string& mountPoint : {std::string("/mnt/studio data"), memberShare()}) {
        const std::optional<Json> info = table.mountInformation(mountPoint);
        ASSERT_TRUE(info) << mountPoint;
        EXPECT_TRUE(ToolsBridgePolicy::isVerifiedStudioMountInfo(*info, mountPoint, studioConfig())) << info->dump();
    }
    // A share without a user does have information, but it is marked as mounted by a guest.
    const std::optional<Json> guest = table.mountInformation((gvfs() / "smb-share:server=10.20.30.40,share=data").string());
    ASSERT_TRUE(guest);
    EXPECT_EQ((*guest)["MountedByGuest"], true);
    EXPECT_FALSE(ToolsBridgePolicy::isVerifiedStudioMountInfo(*guest, "/x", studioConfig()));
    // Neither the local disk nor the GVfs mount itself is a share, so there is no information to
    // give, although both are in the listing.
    EXPECT_FALSE(table.mountInformation("/"));
    EXPECT_FALSE(table.mountInformation(gvfs().string()));
}

// Only the user's own GVfs mount in the user's runtime folder is read for shares: another user's, or a FUSE
// mount that merely calls itself GVfs somewhere else, could list any folder names it likes.
TEST_F(ProcMountTableTest, OnlyTheUsersOwnGvfsMountListsShares)
{
    TemporaryFolder elsewhere{"pellomar-gvfs"};
    fs::create_directory(elsewhere.path() / "smb-share:server=10.20.30.40,share=data,user=member");
    const std::string ownUser = "user_id=" + std::to_string(::getuid()) + ",group_id=0";
    const std::string otherUser = "user_id=" + std::to_string(::getuid() + 1) + ",group_id=0";
    // Another user's mount, a mount that names no user, and the right user's mount in the wrong
    // folder. The share folders do exist in all three cases, so only the mount line can keep them
    // out.
    const std::string lines[] = {
        "51 27 0:62 / " + gvfs().string() + " rw - fuse.gvfsd-fuse gvfsd-fuse rw," + otherUser + "\n",
        "51 27 0:62 / " + gvfs().string() + " rw - fuse.gvfsd-fuse gvfsd-fuse rw\n",
        "51 27 0:62 / " + elsewhere.path().string() + " rw - fuse.gvfsd-fuse gvfsd-fuse rw," + ownUser + "\n",
    };
    for (const std::string& line : lines) {
        // Replaces the text from SetUp, and a new table is made after each write, so no round sees
        // the lines of the one before.
        studiotest::writeStudioFile(mountInfo(), line);
        const ProcMountTable table(mountInfo().string(), runtime().string(), ::getuid());
        // The one entry is the FUSE mount itself, which is still listed; a second would mean its
        // folders had been read.
        EXPECT_EQ(table.snapshot().size(), 1u) << line;
        EXPECT_FALSE(table.mountInformation(memberShare())) << line;
    }
}

TEST(ProcMountTableSystem, MountOfAnOpenFolderIsItsVolume)
{
    TemporaryFolder temp{"pellomar-studio"};
    const int fd = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    // Made without arguments, the table reads the mounts of the running system.
    const std::optional<MountTableEntry> mount = ProcMountTable().mountOf(fd);
    ::close(fd);
    // Checked after the close, because a failed ASSERT leaves the test at once and would keep the
    // descriptor open.
    ASSERT_TRUE(mount);
    // The entry's two id numbers are the major and minor device numbers that fstat reports for the
    // open folder.
    EXPECT_EQ(mount->fsid0, static_cast<std::int32_t>(major(status.st_dev)));
    EXPECT_EQ(mount->fsid1, static_cast<std::int32_t>(minor(status.st_dev)));
    // Only a prefix can be expected, since the temporary folder may be on the root volume, mounted
    // at "/".
    EXPECT_TRUE(temp.path().string().starts_with(mount->mountOnName));
    EXPECT_FALSE(ProcMountTable().mountOf(-1));
}

} // namespace
} // namespace pellomar
