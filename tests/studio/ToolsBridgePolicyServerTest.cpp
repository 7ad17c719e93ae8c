/*
 * Checks the rules that decide whether the studio's file share may be used and which folder a path
 * names on it. Plain checks come first: server URL and port, path syntax, and the source, mount
 * point and mount information of a share. The fixture tests then build a real folder tree and
 * resolve paths below it through a file URL, with a fake mount table saying what is mounted there.
 * A resolved folder carries an identity, which later calls hand back to learn whether the same
 * folder is still in place.
 */
#include "studio/ToolsBridgePolicyStudio.h"

#include "platform/ProcMountTable.h"
#include "support/FakeStudioMountTable.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
namespace policy = ToolsBridgePolicy;
using ::testing::ElementsAre;
using ::testing::Optional;

constexpr const char* address = "10.20.30.40";

DeploymentConfig studioConfig()
{
    DeploymentConfig config;
    config.fileServerAddress = address;
    return config;
}

std::string withAddress(std::string text)
{
    // The search starts from the beginning each time and ends because the inserted address
    // contains no ADDR itself.
    for (std::size_t at; (at = text.find("ADDR")) != std::string::npos;)
        text.replace(at, 4, address);
    return text;
}

TEST(StudioServerConstants, NameTheShareOnTheConfiguredServer)
{
    EXPECT_EQ(policy::studioServerURL(studioConfig()), "smb://10.20.30.40:445/Data");
    EXPECT_EQ(policy::studioServerHost(studioConfig()), address);
}

TEST(StudioServerConstants, AnotherConfiguredPortIsTheOnlyPortAccepted)
{
    DeploymentConfig config = studioConfig();
    config.fileServerPort = 4445;
    EXPECT_EQ(policy::studioServerURL(config), "smb://10.20.30.40:4445/Data");
    EXPECT_TRUE(policy::isStudioShareMount("/mnt/Data", withAddress("//member@ADDR:4445/Data"), "smbfs", config));
    EXPECT_FALSE(policy::isStudioShareMount("/mnt/Data", withAddress("//member@ADDR:445/Data"), "smbfs", config));
    const Json info{{"MountedWithAuthenticationInfo", true},
                    {"MountedByUser", "member"},
                    {"MountedURL", withAddress("smb://member@ADDR:4445/Data")}};
    // The record's URL names port 4445, so it passes with that port configured and fails with the
    // default.
    EXPECT_TRUE(policy::isVerifiedStudioMountInfo(info, "/mnt/Data", config));
    EXPECT_FALSE(policy::isVerifiedStudioMountInfo(info, "/mnt/Data", studioConfig()));
    // Port numbers end at 65535. The result is 0, not the 4464 that cutting 70000 down to 16 bits
    // would leave.
    config.fileServerPort = 70000;
    EXPECT_EQ(policy::studioServerPort(config), 0);
}

TEST(StudioServerPath, SplitsAcceptedPathsIntoComponents)
{
    EXPECT_THAT(policy::validateServerRelativePath("Projects/2024-017/Drawings"),
                Optional(ElementsAre("Projects", "2024-017", "Drawings")));
    EXPECT_THAT(policy::validateServerRelativePath("a\u200Bb/brief.pdf/notes.app.txt/Plans."),
                Optional(ElementsAre("a\u200Bb", "brief.pdf", "notes.app.txt", "Plans.")));
}

TEST(StudioServerPath, LimitsAreUTF8Bytes)
{
    // Components of 200 bytes keep below the component limit while the whole path reaches 1,024 bytes.
    const std::string fourLevels = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c')
        + "/" + std::string(200, 'd') + "/";
    // Four components of 200 bytes with their slashes make 4 × 201 = 804 bytes, so 220 more reach
    // 1,024 exactly. The last component stays below 255 bytes in both lines, which leaves the
    // whole length as the reason for the refusal.
    EXPECT_TRUE(policy::validateServerRelativePath(fourLevels + std::string(220, 'e')));  // 1,024 bytes
    EXPECT_FALSE(policy::validateServerRelativePath(fourLevels + std::string(221, 'e'))); // 1,025 bytes

    // "é" is two bytes: 127 of them plus one letter is 255 bytes, 128 of them 256 bytes in 128 characters.
    std::string accents;
    for (int i = 0; i < 127; ++i)
        accents += "\u00E9";
    // With "Projects/" in front the paths have 264 and 265 bytes, far from the whole-path limit,
    // so the component limit alone decides.
    EXPECT_TRUE(policy::validateServerRelativePath("Projects/" + accents + "x"));
    EXPECT_FALSE(policy::validateServerRelativePath("Projects/" + accents + "\u00E9"));
}

TEST(StudioServerPath, RefusesUnsafePaths)
{
    // Slashes at an end or doubled would make empty components. Package extensions are refused in
    // other letter cases and in the middle of a path too. The strings are held as std::string, the
    // last one with an explicit length of 3, since a plain literal would end at its NUL and test
    // "a" instead.
    for (const std::string& path : std::vector<std::string>{"", "/Projects", "Projects/", "Projects//A", "./A", "A/.", "A/../B", "..",
                                   "A\\B", "Pro\tjects", "a\nb", "a\x7F", "a\u0085b", "Apps/Viewer.App/x",
                                   "Setup.PKG", "x/Tool.tool", "Helper.KEXT", std::string("a\0b", 3)}) {
        EXPECT_FALSE(policy::validateServerRelativePath(path)) << ::testing::PrintToString(path);
    }
}

TEST(StudioServerPath, PackageExtensionIsTheTextAfterTheLastDot)
{
    EXPECT_TRUE(policy::hasDisallowedPackageExtension("Plans.APP"));
    EXPECT_TRUE(policy::hasDisallowedPackageExtension("a.b.Workflow"));
    // The Kelvin sign lower-cases to "k".
    EXPECT_TRUE(policy::hasDisallowedPackageExtension("Driver.\u212Aext"));
    // The last extension here is txt, so the app before it does not count. A name without a dot
    // has no extension, and a final dot leaves an empty one.
    EXPECT_FALSE(policy::hasDisallowedPackageExtension("notes.app.txt"));
    EXPECT_FALSE(policy::hasDisallowedPackageExtension("app"));
    EXPECT_FALSE(policy::hasDisallowedPackageExtension("Plans."));
}

TEST(StudioServerPath, RevealPayloadGivesThePathItself)
{
    EXPECT_EQ(policy::revealProjectFolderPath(Json{{"path", "Projects/2024-017"}}), "Projects/2024-017");
    EXPECT_FALSE(policy::revealProjectFolderPath(Json{{"path", "/Projects"}}));
    // Other JSON types are refused, not turned into text: 5.0 does not become a folder name.
    EXPECT_FALSE(policy::revealProjectFolderPath(Json{{"path", 5.0}}));
    EXPECT_FALSE(policy::revealProjectFolderPath(Json{{"path", nullptr}}));
    EXPECT_FALSE(policy::revealProjectFolderPath(Json::object()));
}

TEST(StudioServerMount, CStringStopsAtNulAndReplacesBadBytes)
{
    // The length 10 takes in the NUL and the four characters behind it, like a fixed-size buffer
    // with leftover bytes after its text.
    EXPECT_EQ(policy::cString(std::string("smbfs\0junk", 10)), "smbfs");
    EXPECT_EQ(policy::cString("/Volumes/Data"), "/Volumes/Data");
    EXPECT_EQ(policy::cString("a\xFF"), "a\uFFFD");
}

TEST(StudioServerMount, RecognisesTheStudioShareFromItsSource)
{
    struct Case {
        const char* fromName;
        bool accepted;
    };
    // A domain before the user, a password after it and a share name in another case are accepted.
    // The host follows the last @, so a user name may contain one. Guest names are recognised
    // after percent-decoding: gu%65st is guest, and %20 is a blank user. The port must read 445
    // without a leading zero. A host that merely begins with the address is refused.
    const Case cases[] = {
        {"//member@ADDR/Data", true},
        {"//DOMAIN;member@ADDR/data/", true},
        {"//member:secret@ADDR/Data", true},
        {"//member@ADDR:445/Data", true},
        {"//me%40mber@ADDR/Data", true},
        {"//first.last@studio.example@ADDR/Data", true},
        {"//guest@ADDR/Data", false},
        {"//Anonymous@ADDR/Data", false},
        {"//gu%65st@ADDR/Data", false},
        {"//%20@ADDR/Data", false},
        {"//member@ADDR:139/Data", false},
        {"//member@ADDR:0445/Data", false},
        {"//member@ADDR/Data/Sub", false},
        {"//member@ADDR/Other", false},
        {"//member@ADDR/Data?x", false},
        {"//ADDR/Data", false},
        {"//member@ADDR", false},
        {"//member@10.20.30.41/Data", false},
        {"//member@ADDR.example/Data", false},
        {"//mem\x01" "ber@ADDR/Data", false},
        {"/member@ADDR/Data", false},
    };
    // In the table "mem\x01" and "ber" are separate literals because a hex escape takes in the hex
    // digits that follow and would swallow the b and e.
    for (const Case& c : cases) {
        EXPECT_EQ(policy::isStudioShareMount("/Volumes/Data-1", withAddress(c.fromName), "smbfs", studioConfig()),
                  c.accepted)
            << c.fromName;
    }
    EXPECT_FALSE(policy::isStudioShareMount("/Volumes/Data-1", withAddress("//member@ADDR/Data"), "cifs",
                                            studioConfig()));
}

TEST(StudioServerMount, MountPointMustBeAPlainAbsolutePath)
{
    const std::string fromName = withAddress("//member@ADDR/Data");
    // Passing first with a plain mount point shows that the source is acceptable, so the refusals
    // in the loop come from the mount point.
    EXPECT_TRUE(policy::isStudioShareMount("/Volumes/Data-1", fromName, "smbfs", studioConfig()));
    for (const char* mountPoint : {"/Volumes/Data-1/", "/", "/Volumes//Data", "/Volumes/./Data", "/Volumes/../x",
                                   "Volumes/Data", ""}) {
        EXPECT_FALSE(policy::isStudioShareMount(mountPoint, fromName, "smbfs", studioConfig())) << mountPoint;
    }
}

TEST(StudioServerMount, VerifiesMountInformation)
{
    // Accepted as it stands, although the user is Member here and member in the URL: the two are
    // compared without regard to case.
    const Json base{{"MountedWithAuthenticationInfo", true},
                    {"MountedByUser", "Member"},
                    {"MountedURL", withAddress("smb://member@ADDR/Data")}};
    // Works on a copy of base, so a case differs from the accepted record in one key and a refusal
    // points to that key. A discarded value means that the key is taken out; null cannot say this,
    // since a null guest flag is a case of its own.
    auto with = [&](const char* key, Json value) {
        Json info = base;
        if (value.is_discarded())
            info.erase(key);
        else
            info[key] = std::move(value);
        return info;
    };
    const Json removed = Json(Json::value_t::discarded);
    struct Case {
        const char* label;
        Json info;
        bool accepted;
    };
    // Absent and null differ: without a guest key the record passes, with null or a string in it
    // the record fails, while 0.0 counts as false. The user is compared with the URL's user
    // without domain, blanks and escapes, so "STUDIO;Member " and me%6Dber both match. MountPath
    // may be absent, but when given it must name the mount point, apart from a trailing slash.
    const Case cases[] = {
        {"authenticated, no guest key, no mount path", base, true},
        {"guest flag false", with("MountedByGuest", false), true},
        {"guest flag as number 0", with("MountedByGuest", 0.0), true},
        {"guest flag as string", with("MountedByGuest", "no"), false},
        {"guest flag null", with("MountedByGuest", nullptr), false},
        {"guest", with("MountedByGuest", true), false},
        {"no authentication", with("MountedWithAuthenticationInfo", removed), false},
        {"authentication false", with("MountedWithAuthenticationInfo", false), false},
        {"user with domain and blanks", with("MountedByUser", "STUDIO;Member "), true},
        {"user is guest", with("MountedByUser", "Guest"), false},
        {"user not a string", with("MountedByUser", 1.0), false},
        {"user differs from the URL", with("MountedByUser", "other"), false},
        {"URL with port and trailing slash", with("MountedURL", withAddress("smb://MEMBER@ADDR:445/data/")), true},
        {"URL with escaped user", with("MountedURL", withAddress("smb://me%6Dber@ADDR/Data")), true},
        {"URL scheme in capitals", with("MountedURL", withAddress("SMB://member@ADDR/Data")), true},
        {"URL of another port", with("MountedURL", withAddress("smb://member@ADDR:139/Data")), false},
        {"URL of another host", with("MountedURL", "smb://member@10.20.30.41/Data"), false},
        {"URL of another share", with("MountedURL", withAddress("smb://member@ADDR/Other")), false},
        {"URL of a subfolder", with("MountedURL", withAddress("smb://member@ADDR/Data/Sub")), false},
        {"URL with a query", with("MountedURL", withAddress("smb://member@ADDR/Data?x=1")), false},
        {"URL with a fragment", with("MountedURL", withAddress("smb://member@ADDR/Data#x")), false},
        {"URL without user", with("MountedURL", withAddress("smb://ADDR/Data")), false},
        {"URL of another scheme", with("MountedURL", withAddress("afp://member@ADDR/Data")), false},
        {"URL missing", with("MountedURL", removed), false},
        {"mount path with trailing slash", with("MountPath", "/Volumes/Data/"), true},
        {"mount path elsewhere", with("MountPath", "/Volumes/Data-1"), false},
        {"mount path not a string", with("MountPath", 1.0), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy::isVerifiedStudioMountInfo(c.info, "/Volumes/Data", studioConfig()), c.accepted) << c.label;
    }
    // Kerberos, given as a number, stands in for the authentication flag.
    Json kerberos = base;
    kerberos.erase("MountedWithAuthenticationInfo");
    kerberos["MountedByKerberos"] = 1.0;
    EXPECT_TRUE(policy::isVerifiedStudioMountInfo(kerberos, "/Volumes/Data", studioConfig()));
}

// ---- Folder resolution on a real folder tree ----

class StudioServerFolderTest : public ::testing::Test {
protected:
    // The blank in "2024 017" makes the resulting URL need escaping. Link points to a folder
    // inside the same root, so its refusal shows that links are refused as such and not for where
    // they lead.
    void SetUp() override
    {
        fs::create_directories(root() / "Projects" / "2024 017" / "Drawings");
        fs::create_directories(root() / "Projects" / "Viewer.app");
        writeFile(root() / "Projects" / "brief.txt");
        fs::create_directory_symlink(root() / "Projects", root() / "Link");
    }

    fs::path root() const { return temp.path() / "Data"; }
    // The path goes in unescaped, so this holds as long as the temporary folder's path has no
    // characters that a URL must escape.
    std::string rootURL() const { return "file://" + root().string() + "/"; }
    static void writeFile(const fs::path& path) { std::ofstream(path) << "x"; }

    std::optional<policy::VerifiedFolder> resolve(std::string_view path, std::string_view rootURL,
                                                  const std::optional<policy::VerifiedMount>& mount = std::nullopt,
                                                  const std::optional<policy::VerifiedFolder>& identity = std::nullopt)
    {
        return policy::resolveServerFolder(path, rootURL, mount, identity, mounts, studioConfig());
    }

    // Device numbers differ between machines, so the expected mount is built from the root's own,
    // major and minor number serving as the two halves of the file system id. The check is an
    // EXPECT because a fatal ASSERT cannot stand in a function that returns a value.
    policy::VerifiedMount rootMount() const
    {
        struct stat status {};
        EXPECT_EQ(::stat(root().c_str(), &status), 0);
        return {root().string(), static_cast<std::int32_t>(major(status.st_dev)),
                static_cast<std::int32_t>(minor(status.st_dev))};
    }

    // Makes the fake table report the root as an smbfs mount. Mount point and id are those of
    // rootMount, so a test can vary the source alone.
    void answerRootAsShare(const std::string& fromName)
    {
        const policy::VerifiedMount mount = rootMount();
        mounts.mountOfAnswer = MountTableEntry{root().string(), withAddress(fromName), "smbfs", mount.fsid0, mount.fsid1};
    }

    TemporaryFolder temp{"pellomar-studio"};
    FakeStudioMountTable mounts;
};

TEST_F(StudioServerFolderTest, ResolvesAFolderAndPinsItsIdentity)
{
    const auto folder = resolve("Projects/2024 017/Drawings", rootURL());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->url, "file://" + root().string() + "/Projects/2024%20017/Drawings/");
    struct stat status {};
    ASSERT_EQ(::stat((root() / "Projects" / "2024 017" / "Drawings").c_str(), &status), 0);
    EXPECT_EQ(folder->device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(folder->inode, static_cast<std::uint64_t>(status.st_ino));
    // A root URL without the trailing slash names the same root.
    EXPECT_EQ(resolve("Projects/2024 017/Drawings", "file://" + root().string()), folder);
}

// The link cases lead to folders that exist, so it is the link that is refused and not a failed
// lookup. "Projects/../Projects" would also end at a real folder and is turned down for its dots.
TEST_F(StudioServerFolderTest, RefusesWhatIsNotAPlainFolderOfTheShare)
{
    EXPECT_FALSE(resolve("Link/2024 017", rootURL()));     // a link in the middle
    EXPECT_FALSE(resolve("Link", rootURL()));              // a link at the end
    EXPECT_FALSE(resolve("Projects/brief.txt", rootURL())); // a file in place of a folder
    EXPECT_FALSE(resolve("Projects/Viewer.app", rootURL())); // a package folder
    EXPECT_FALSE(resolve("Projects/Missing", rootURL()));
    EXPECT_FALSE(resolve("Projects/../Projects", rootURL()));
}

TEST_F(StudioServerFolderTest, RefusesRootsThatAreNotLocalFolders)
{
    fs::create_directory_symlink(root(), temp.path() / "DataLink");
    for (const std::string& url : std::vector<std::string>{"file://" + (temp.path() / "DataLink").string() + "/",
                                  "file://server" + root().string() + "/", "smb://" + root().string(),
                                  root().string(), std::string("file:///")}) {
        EXPECT_FALSE(resolve("Projects", url)) << url;
    }
}

TEST_F(StudioServerFolderTest, AFolderReplacedAfterResolutionNoLongerMatches)
{
    const auto first = resolve("Projects/2024 017/Drawings", rootURL());
    ASSERT_TRUE(first);
    EXPECT_EQ(resolve("Projects/2024 017/Drawings", rootURL(), std::nullopt, first), first);

    const fs::path drawings = root() / "Projects" / "2024 017" / "Drawings";
    // Renaming keeps the old folder, and so its inode, in use. The new folder must therefore get
    // another number, which the last check relies on.
    fs::rename(drawings, drawings.parent_path() / "Drawings-old");
    fs::create_directory(drawings);
    EXPECT_FALSE(resolve("Projects/2024 017/Drawings", rootURL(), std::nullopt, first));
    const auto second = resolve("Projects/2024 017/Drawings", rootURL());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->url, first->url);
    EXPECT_NE(second->inode, first->inode);
}

// Removed and made again under the same name: the file system may hand the freed inode number straight back,
// so the identity must tell the two folders apart by more than device and inode.
TEST_F(StudioServerFolderTest, AFolderRemovedAndMadeAgainNoLongerMatches)
{
    const fs::path drawings = root() / "Projects" / "2024 017" / "Drawings";
    const auto first = resolve("Projects/2024 017/Drawings", rootURL());
    ASSERT_TRUE(first);
    bool inodeCameBack = false;
    // Inode reuse depends on the file system, so the swap is repeated up to 20 times until the
    // number comes back. Both checks at the end of a round must hold with or without reuse.
    for (int attempt = 0; attempt < 20 && !inodeCameBack; ++attempt) {
        ASSERT_TRUE(fs::remove(drawings));
        ASSERT_TRUE(fs::create_directory(drawings));
        const auto again = resolve("Projects/2024 017/Drawings", rootURL());
        ASSERT_TRUE(again);
        inodeCameBack = again->device == first->device && again->inode == first->inode;
        // Compares the whole records: when device and inode agree, some other member has to
        // differ.
        EXPECT_NE(again, first);
        EXPECT_FALSE(resolve("Projects/2024 017/Drawings", rootURL(), std::nullopt, first));
    }
    if (!inodeCameBack)
        std::cout << "note: this file system gave the folder a new inode number every time\n";
}

TEST_F(StudioServerFolderTest, ExpectedMountMustBeTheStudioShareAtTheRoot)
{
    answerRootAsShare("//member@ADDR/Data");
    const policy::VerifiedMount mount = rootMount();
    EXPECT_TRUE(resolve("Projects", rootURL(), mount));

    policy::VerifiedMount otherVolume = mount;
    otherVolume.fsid1 += 1;
    EXPECT_FALSE(resolve("Projects", rootURL(), otherVolume));

    policy::VerifiedMount otherPoint = mount;
    otherPoint.mountPoint += "-1";
    EXPECT_FALSE(resolve("Projects", rootURL(), otherPoint));

    // Mount point and id still match, so the refusal comes from the guest user in the source.
    answerRootAsShare("//guest@ADDR/Data");
    EXPECT_FALSE(resolve("Projects", rootURL(), mount));

    // No answer from the table counts as a refusal once a mount is expected.
    mounts.mountOfAnswer.reset();
    EXPECT_FALSE(resolve("Projects", rootURL(), mount));
}

TEST(StudioServerFolder, RefusesAFolderOfAnotherVolumeMountedInside)
{
    // /dev/shm is its own file system below /dev on Linux systems; the walk must not cross into it.
    struct stat dev {}, shm {};
    if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
        GTEST_SKIP() << "no separate file system mounted at /dev/shm";
    const ProcMountTable mounts;
    // No expected mount is given, so the boundary must be noticed without one.
    EXPECT_FALSE(policy::resolveServerFolder("shm", "file:///dev/", std::nullopt, std::nullopt, mounts,
                                             studioConfig()));
}

} // namespace
} // namespace pellomar
