/*
 * Runs the file helpers against a real temporary folder: directory walks, exclusive creation,
 * links, renames, tree removal, capped reads and atomic replacement. The helpers work relative to
 * a directory descriptor, so the fixture opens rootFd before a test body starts, while the results
 * are mostly checked by path through lstat, streams and std::filesystem. Failures arrive as
 * FileError, and errorOf turns them into plain codes that a table can hold. The umask, the file
 * size limit and a signal handler are process-wide, so the tests that change them put them back.
 */
#include "base/PrivateFiles.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

// The test that uses this id runs as root, so it has to differ from 0 to count as another owner.
constexpr uid_t foreignUser = 65534;

// Returns the code of the FileError the call throws, or 0 if it returns normally. Exceptions of
// other types are not caught and fail the test.
template <class Call>
int errorOf(Call&& call)
{
    try {
        call();
    } catch (const FileError& error) {
        return error.code();
    }
    return 0;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the set-id and sticky bits, which the folder mode
    // cases compare too.
    return st.st_mode & 07777;
}

// Looks at the entry itself, so a dangling link counts as existing. To prove that nothing was
// created through a link, a test has to ask for the link's target instead.
bool entryExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The iterator holds a descriptor of its own while it counts. That adds the same amount to both
// readings, so two counts can be compared, but one count alone is not exact.
std::size_t openDescriptorCount()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// umask sets the new mask and returns the old one in a single call, which is why the constructor
// can do both in its initializer. The mask applies to the whole process, so a guard should live no
// longer than the calls it is meant for.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// A fresh folder under $TMPDIR for every test, removed afterwards.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { rootFd = openDirectoryPath(root); }

    std::string at(const std::string& relative) const { return root + "/" + relative; }

    // The stream is a temporary and is closed at the end of its statement, so the bytes are
    // written before chmod runs. Setting the mode afterwards makes it exact whatever the umask is,
    // and allows modes such as 0400 that could not be reopened for writing.
    void writeFile(const std::string& relative, const std::string& bytes, mode_t mode = 0600) const
    {
        std::ofstream(at(relative), std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
    }

    std::string readFile(const std::string& relative) const
    {
        std::ifstream in(at(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Missing parents are created as well, but the mode is applied to the last folder alone; the
    // parents keep what the umask leaves them.
    void makeFolder(const std::string& relative, mode_t mode = 0700) const
    {
        fs::create_directories(at(relative));
        ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
    }

    // The target is stored as given and need not exist. Callers pass full paths from at(), so a
    // link resolves the same way from whichever folder it is put in.
    void link(const std::string& target, const std::string& relative) const
    {
        ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0);
    }

    // Hidden names are included, so a leftover temporary file shows up in the comparisons.
    std::set<std::string> names(const std::string& relative) const
    {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(at(relative)))
            result.insert(entry.path().filename().string());
        return result;
    }

    // Members are built in this order and destroyed in reverse: root needs temp, and rootFd is
    // closed before the folder object goes away.
    TemporaryFolder temp{"private-files"};
    std::string root = temp.path().string();
    UniqueFd rootFd;
};

// ---- walks

TEST_F(PrivateFiles, WalkCreatesMissingLevelsAsPrivateFoldersAndReopensThem)
{
    // This mask takes just the write bits from group and others, so the 0700 checked below has to
    // come from the walk itself.
    UmaskGuard mask(022);
    const WalkOptions create{.create = true, .mode = FolderMode::makePrivate};
    {
        // The probe marks the folder this walk ended in. The later walk has to find it again,
        // which shows that it reopened the same folder.
        UniqueFd leaf = walkDirectories(rootFd.get(), {"app", "Recordings", "take"}, create);
        createFileExclusive(leaf.get(), "probe");
    }
    for (const char* level : {"app", "app/Recordings", "app/Recordings/take"})
        EXPECT_EQ(modeOf(at(level)), 0700u) << level;
    EXPECT_TRUE(entryExists(at("app/Recordings/take/probe")));

    // Without create, and with a mode that is checked but not repaired, this walk passes only if
    // the first one left all three levels private.
    const WalkOptions existing{.mode = FolderMode::mustBePrivate};
    UniqueFd again = walkDirectories(rootFd.get(), {"app", "Recordings", "take"}, existing);
    EXPECT_TRUE(statAtIfExists(again.get(), "probe").has_value());
    EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {"app", "missing"}); }), ENOENT);
    EXPECT_FALSE(entryExists(at("app/missing")));

    // No components: a descriptor of the base itself that outlives the base's own.
    UniqueFd same = walkDirectories(rootFd.get(), {});
    EXPECT_EQ(statFd(same.get()).inode, statFd(rootFd.get()).inode);
}

TEST_F(PrivateFiles, WalkRefusesALinkAtEveryLevelAndCreatesNothingThroughIt)
{
    const std::vector<std::string> levels{"one", "two", "three"};
    // With linked at 1, "one" is a real folder, "one/two" is the link, and "three" would lie
    // behind it.
    for (std::size_t linked = 0; linked < levels.size(); ++linked) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE("link at level " + std::to_string(linked) + (dangling ? ", dangling" : ""));
            const std::string base = "case" + std::to_string(linked) + (dangling ? "d" : "");
            const std::string outside = base + "-outside";
            makeFolder(base);
            // For a dangling link the target is left out, so a folder created through the link
            // would appear there and be noticed below.
            if (!dangling)
                makeFolder(outside);
            std::string parent = base;
            for (std::size_t i = 0; i < linked; ++i) {
                parent += "/" + levels[i];
                makeFolder(parent);
            }
            link(at(outside), parent + "/" + levels[linked]);

            UniqueFd baseFd = openDirectoryPath(at(base));
            // The error must not depend on create: a dangling link is neither followed nor taken
            // for a missing level that could be made.
            for (const bool create : {true, false}) {
                const WalkOptions options{.create = create, .mode = FolderMode::makePrivate};
                EXPECT_EQ(errorOf([&] { walkDirectories(baseFd.get(), levels, options); }), ENOTDIR);
            }
            if (dangling)
                EXPECT_FALSE(entryExists(at(outside)));
            else
                EXPECT_TRUE(names(outside).empty());
            // The link itself has to survive too; replacing it with a real folder would also be a
            // change the caller did not ask for.
            EXPECT_TRUE(fs::is_symlink(at(parent + "/" + levels[linked])));
        }
    }
}

TEST_F(PrivateFiles, BaseOpenedByPathRefusesAFinalLinkUnlessAskedToFollow)
{
    makeFolder("real");
    link(at("real"), "alias");
    EXPECT_EQ(errorOf([&] { openDirectoryPath(at("alias")); }), ENOTDIR);
    UniqueFd followed = openDirectoryPath(at("alias"), FinalLink::follow);
    // The link has an inode of its own, so equal numbers show that the descriptor refers to the
    // target.
    EXPECT_EQ(statFd(followed.get()).inode, statAt(rootFd.get(), "real").inode);
}

TEST_F(PrivateFiles, WalkRefusesAFileInPlaceOfAFolder)
{
    writeFile("app", "not a folder");
    // Permission to create covers missing levels and does not extend to replacing a file that
    // holds the name.
    EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {"app", "Recordings"}, {.create = true}); }), ENOTDIR);
    EXPECT_EQ(readFile("app"), "not a folder");
}

TEST_F(PrivateFiles, WalkRefusesComponentsThatAreNotPlainNames)
{
    for (const std::string bad : {"", ".", "..", "a/b", "/abs"}) {
        SCOPED_TRACE("component '" + bad + "'");
        // A valid name stands before the bad one. A walk that checked names as it went would have
        // created "first" by the time it failed.
        EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {"first", bad}, {.create = true}); }), EINVAL);
    }
    EXPECT_TRUE(names(".").empty()) << "nothing is created before the components are checked";
}

TEST_F(PrivateFiles, WalkChecksOrRepairsFolderModes)
{
    struct Case {
        mode_t initial;
        FolderMode mode;
        int error;
        mode_t after;
    };
    // mustBePrivate judges without changing anything: 0750 gives EACCES and stays 0750.
    // makePrivate sets exactly 0700, so 03700 loses its extra bits and 0500 gains the missing
    // write bit. The mode afterwards is compared in failing cases as well.
    const Case cases[] = {
        {0700, FolderMode::mustBePrivate, 0, 0700},
        {0755, FolderMode::mustBePrivate, EACCES, 0755},
        {0750, FolderMode::mustBePrivate, EACCES, 0750},
        {02700, FolderMode::mustBePrivate, 0, 02700}, // set-id and sticky bits are not permissions
        {0755, FolderMode::makePrivate, 0, 0700},
        {03700, FolderMode::makePrivate, 0, 0700},
        {0500, FolderMode::makePrivate, 0, 0700},
        {0000, FolderMode::makePrivate, 0, 0700}, // not even readable by us
        {0755, FolderMode::unchecked, 0, 0755},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "folder" + std::to_string(index++);
        SCOPED_TRACE(name);
        makeFolder(name, c.initial);
        EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {name}, {.mode = c.mode}); }), c.error);
        EXPECT_EQ(modeOf(at(name)), c.after);
    }
}

TEST_F(PrivateFiles, ForeignOwnedFoldersAndFilesAreRefusedAndLeftUnchanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    makeFolder("theirs", 0755);
    writeFile("theirs/file", "data", 0600);
    ASSERT_EQ(::chown(at("theirs").c_str(), foreignUser, foreignUser), 0);
    ASSERT_EQ(::chown(at("theirs/file").c_str(), foreignUser, foreignUser), 0);

    // Root could change the mode or create the subfolder whoever owns it, so EPERM here comes from
    // the walk's own look at the owner and not from the kernel.
    for (const FolderMode mode : {FolderMode::unchecked, FolderMode::makePrivate}) {
        EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {"theirs"}, {.mode = mode}); }), EPERM);
        EXPECT_EQ(errorOf([&] { walkDirectories(rootFd.get(), {"theirs", "sub"}, {.create = true}); }), EPERM);
    }
    EXPECT_EQ(modeOf(at("theirs")), 0755u) << "a foreign folder's mode is never repaired";
    EXPECT_FALSE(entryExists(at("theirs/sub")));
    EXPECT_FALSE(isPrivateFolder(statAt(rootFd.get(), "theirs")));

    // A walk that does not ask about owners (a file server's share) passes.
    UniqueFd shared = walkDirectories(rootFd.get(), {"theirs"}, {.requireOwner = false});
    UniqueFd file = openFileAt(shared.get(), "file");
    // Waiving the owner check for the walk does not carry over to the file. Its mode is 0600 and
    // it has one link, so the owner is the sole reason for both refusals.
    EXPECT_EQ(errorOf([&] { checkRegularFile(file.get()); }), EPERM);
    EXPECT_FALSE(isPrivateFile(statFd(file.get())));
}

TEST_F(PrivateFiles, WalkCanRefuseALevelOnAnotherFileSystem)
{
    std::error_code error;
    // The error_code overload reports a missing /proc without throwing, and the short circuit then
    // skips statAt on a path that may not exist.
    if (!fs::is_directory("/proc/self", error) || statAt(AT_FDCWD, "/").device == statAt(AT_FDCWD, "/proc").device)
        GTEST_SKIP() << "needs /proc mounted as its own file system";
    UniqueFd top = openDirectoryPath("/");
    // The root folder belongs to root while the test may run as another user, so the owner check
    // is switched off; otherwise EPERM could hide the EXDEV expected here.
    EXPECT_EQ(errorOf([&] { walkDirectories(top.get(), {"proc"}, {.requireOwner = false, .sameFileSystem = true}); }),
              EXDEV);
    // The same walk without sameFileSystem passes, which ties the error above to that option.
    EXPECT_EQ(errorOf([&] { walkDirectories(top.get(), {"proc"}, {.requireOwner = false}); }), 0);
}

// ---- files

TEST_F(PrivateFiles, CreateFileExclusiveNeverReusesAnExistingNameOrFollowsALink)
{
    UmaskGuard mask(022);
    {
        UniqueFd file = createFileExclusive(rootFd.get(), "segment");
        writeAll(file.get(), "first");
    }
    EXPECT_EQ(modeOf(at("segment")), 0600u);

    // An open that followed this link would create "elsewhere". The name counts as taken even
    // though its target is missing.
    link(at("elsewhere"), "dangling");
    for (const std::string name : {"segment", "dangling"}) {
        SCOPED_TRACE(name);
        try {
            createFileExclusive(rootFd.get(), name);
            ADD_FAILURE() << "created over an existing entry";
        } catch (const FileError& error) {
            EXPECT_TRUE(error.destinationExists());
        }
    }
    EXPECT_EQ(readFile("segment"), "first");
    EXPECT_FALSE(entryExists(at("elsewhere")));
}

TEST_F(PrivateFiles, OpenFileAtRefusesLinks)
{
    writeFile("real", "bytes");
    link(at("real"), "alias");
    // A link in place of a file gives ELOOP, whereas the directory walks above report a link as
    // ENOTDIR.
    EXPECT_EQ(errorOf([&] { openFileAt(rootFd.get(), "alias"); }), ELOOP);
    // O_CREAT is refused as an argument, and nothing appears on disk. New files come from
    // createFileExclusive, which cannot reuse an existing name.
    EXPECT_EQ(errorOf([&] { openFileAt(rootFd.get(), "missing", O_RDWR | O_CREAT); }), EINVAL);
    EXPECT_FALSE(entryExists(at("missing")));
    UniqueFd file = openFileAt(rootFd.get(), "real");
    EXPECT_EQ(readSmallFile(file.get(), 100), "bytes");
}

TEST_F(PrivateFiles, CheckRegularFileLooksAtTypeOwnerLinksAndMode)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool secondLink;
        FileCheck check;
        int error;
        bool isPrivate;
    };
    const FileCheck strict{.singleLink = true, .noGroupOrOtherAccess = true};
    // The error column belongs to checkRegularFile with the row's options; the last column belongs
    // to isPrivateFile, which takes no options and stays strict. So 0640 with the lenient check
    // gives 0 and is still not private. Access is judged by the bits in 077: 0640 leaves 040 and
    // 0602 leaves 02, while 0400 leaves nothing.
    const Case cases[] = {
        {"private", 0600, false, strict, 0, true},
        {"read-only", 0400, false, strict, 0, true}, // the owner's own bits are not looked at
        {"group-readable", 0640, false, strict, EACCES, false},
        {"group-readable, lenient", 0640, false, {}, 0, false},
        {"world-writable", 0602, false, strict, EACCES, false},
        {"second link", 0600, true, strict, EMLINK, false},
        {"second link, lenient", 0600, true, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.name, "x", c.mode);
        // The extra name raises the file's link count to 2, which is what the single-link check
        // looks at.
        if (c.secondLink)
            linkAt(rootFd.get(), c.name, rootFd.get(), std::string(c.name) + ".link");
        UniqueFd file = openFileAt(rootFd.get(), c.name);
        EXPECT_EQ(errorOf([&] { checkRegularFile(file.get(), c.check); }), c.error);
        EXPECT_EQ(isPrivateFile(statAt(rootFd.get(), c.name)), c.isPrivate);
    }

    makeFolder("folder");
    UniqueFd folder = openDirectoryAt(rootFd.get(), "folder");
    EXPECT_EQ(errorOf([&] { checkRegularFile(folder.get()); }), EINVAL);
    EXPECT_TRUE(isPrivateFolder(statFd(folder.get())));
}

TEST_F(PrivateFiles, OpenPrivateFileOpensOnlyAPrivateFile)
{
    writeFile("private", "{}", 0600);
    writeFile("group-readable", "{}", 0640);
    writeFile("linked", "{}", 0600);
    linkAt(rootFd.get(), "linked", rootFd.get(), "linked.second");
    link(at("private"), "link");
    makeFolder("folder");
    // A plain blocking open for reading would wait here for a writer that does not come, so the
    // refusal has to happen without such an open.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

    const PrivateFile file = openPrivateFile(rootFd.get(), "private");
    EXPECT_EQ(readSmallFile(file.fd.get(), 16), "{}");
    EXPECT_EQ(file.status.size, 2u);
    // Whatever exists but is not a private file gives the same EACCES, including the second hard
    // link that checkRegularFile reports as EMLINK and the symbolic link that openFileAt reports
    // as ELOOP. A missing name keeps its own code.
    const std::map<std::string, int> refused = {
        {"group-readable", EACCES}, {"linked", EACCES}, {"link", EACCES},
        {"folder", EACCES},         {"pipe", EACCES},   {"missing", ENOENT},
    };
    for (const auto& [name, error] : refused)
        EXPECT_EQ(errorOf([&] { openPrivateFile(rootFd.get(), name); }), error) << name;
}

TEST_F(PrivateFiles, StatDoesNotFollowLinksAndTellsAMissingEntryFromOtherFailures)
{
    writeFile("file", "12345");
    link(at("file"), "alias");
    // The second entry is the modification time. Its odd nanoseconds show that the fraction of a
    // second is kept and not rounded away.
    const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("file").c_str(), times, 0), 0);

    const FileStatus file = statAt(rootFd.get(), "file");
    EXPECT_TRUE(file.isRegularFile());
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.linkCount, 1u);
    EXPECT_EQ(file.modified.time_since_epoch(),
              std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(123'456'789));
    EXPECT_TRUE(statAt(rootFd.get(), "alias").isSymbolicLink());

    EXPECT_FALSE(statAtIfExists(rootFd.get(), "missing").has_value());
    // The path leads through a regular file, which is a different failure from a missing name. It
    // has to throw, because an empty result would read as "not there".
    EXPECT_EQ(errorOf([&] { statAtIfExists(rootFd.get(), "file/below"); }), ENOTDIR);
}

TEST_F(PrivateFiles, ListDirectoryGivesEveryEntryWithItsOwnTypeAndCanBeRepeated)
{
    writeFile(".hidden", "");
    writeFile("segment-00000001.m4a", "");
    makeFolder("folder");
    link(at("folder"), "link-to-folder");

    // Reading a directory moves a position that belongs to the open descriptor. If a listing left
    // rootFd at the end, the second round would come back empty.
    for (int round = 0; round < 2; ++round) {
        std::map<std::string, EntryType> listed;
        for (const DirectoryEntry& entry : listDirectory(rootFd.get()))
            listed[entry.name] = entry.type;
        const std::map<std::string, EntryType> expected{
            {".hidden", EntryType::regularFile},
            {"segment-00000001.m4a", EntryType::regularFile},
            {"folder", EntryType::directory},
            {"link-to-folder", EntryType::symbolicLink},
        };
        EXPECT_EQ(listed, expected) << "round " << round;
    }
}

// ---- renames, links, removal

TEST_F(PrivateFiles, ExclusiveRenameReportsAnExistingDestinationAndKeepsBoth)
{
    writeFile("staged", "new");
    writeFile("report.pdf", "old");
    makeFolder(".creating-take");
    makeFolder("take"); // empty: a plain rename would replace it

    try {
        renameExclusiveAt(rootFd.get(), "staged", rootFd.get(), "report.pdf");
        ADD_FAILURE() << "renamed over an existing file";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.destinationExists());
    }
    EXPECT_EQ(readFile("staged"), "new");
    EXPECT_EQ(readFile("report.pdf"), "old");

    // The refusal covers folders as well as files, and the source folder keeps its old name.
    EXPECT_EQ(errorOf([&] { renameExclusiveAt(rootFd.get(), ".creating-take", rootFd.get(), "take"); }), EEXIST);
    EXPECT_TRUE(fs::is_directory(at(".creating-take")));

    makeFolder("Downloads");
    UniqueFd downloads = openDirectoryAt(rootFd.get(), "Downloads");
    renameExclusiveAt(rootFd.get(), "staged", downloads.get(), "report (2).pdf");
    EXPECT_FALSE(entryExists(at("staged")));
    EXPECT_EQ(readFile("Downloads/report (2).pdf"), "new");

    // The destination holds "new" from the exclusive rename above, so reading "old" from it proves
    // that this call replaced it.
    renameAt(rootFd.get(), "report.pdf", downloads.get(), "report (2).pdf");
    EXPECT_EQ(readFile("Downloads/report (2).pdf"), "old") << "a plain rename replaces";
}

TEST_F(PrivateFiles, HardLinkPublishesWithoutReplacing)
{
    makeFolder(".tmp-id");
    writeFile(".tmp-id/recording.m4a", "audio");
    writeFile("taken.m4a", "someone else's");
    UniqueFd staging = openDirectoryAt(rootFd.get(), ".tmp-id");

    linkAt(staging.get(), "recording.m4a", rootFd.get(), "id.m4a");
    EXPECT_EQ(readFile("id.m4a"), "audio");
    // Both names now refer to one file. The staging name has to be removed before the published
    // file counts as having a single link again.
    EXPECT_EQ(statAt(rootFd.get(), "id.m4a").linkCount, 2u);

    try {
        linkAt(staging.get(), "recording.m4a", rootFd.get(), "taken.m4a");
        ADD_FAILURE() << "linked over an existing file";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.destinationExists());
        // An occupied name and a file system that cannot link are separate answers; a caller that
        // mixed them up would respond to the wrong problem.
        EXPECT_FALSE(error.linksUnsupported());
    }
    EXPECT_EQ(readFile("taken.m4a"), "someone else's");
    EXPECT_EQ(readFile(".tmp-id/recording.m4a"), "audio");
}

TEST_F(PrivateFiles, HardLinkAcrossFileSystemsIsReportedAsUnsupported)
{
    const char* other = "/dev/shm";
    std::error_code error;
    // Two folders on one device could be linked without error, so the test means something only
    // when the device numbers differ.
    if (!fs::is_directory(other, error) || statAt(AT_FDCWD, other).device == statFd(rootFd.get()).device)
        GTEST_SKIP() << "needs a second file system at /dev/shm";
    writeFile("file", "x");
    UniqueFd otherFd = openDirectoryPath(other);
    // The folder is shared with other processes, so the process id keeps parallel runs from using
    // the same name. If the link succeeds against expectation, it is removed before the failure is
    // recorded.
    const std::string name = "private-files-link-" + std::to_string(::getpid());
    try {
        linkAt(rootFd.get(), "file", otherFd.get(), name);
        ::unlinkat(otherFd.get(), name.c_str(), 0);
        ADD_FAILURE() << "linked across file systems";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.linksUnsupported());
        EXPECT_FALSE(error.destinationExists());
    }
}

TEST_F(PrivateFiles, RemoveTreeRemovesEverythingInsideButNothingALinkPointsTo)
{
    makeFolder("outside");
    writeFile("outside/keep", "precious");
    makeFolder("take/nested/deeper");
    writeFile("take/take.json", "{}");
    writeFile("take/.progress-1", "{}");
    // Deleting a file needs write permission on its folder, not on the file, so a read-only
    // segment must not stop the removal.
    writeFile("take/nested/deeper/segment", "audio", 0400);
    // The two links inside the tree lead to a folder and to a file outside it. Following either
    // one would destroy "keep", which is read back below.
    link(at("outside"), "take/folder-link");
    link(at("outside/keep"), "take/nested/file-link");
    link(at("outside"), "alias");

    removeTreeAt(rootFd.get(), "take");
    EXPECT_FALSE(entryExists(at("take")));

    removeTreeAt(rootFd.get(), "alias"); // the link goes, its target stays
    EXPECT_FALSE(entryExists(at("alias")));
    EXPECT_EQ(readFile("outside/keep"), "precious");

    // Removing a missing entry is an error and not a silent success, so a caller that does not
    // mind has to test notFound itself.
    try {
        removeTreeAt(rootFd.get(), "take");
        ADD_FAILURE() << "removed a missing entry";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.notFound());
    }
}

TEST_F(PrivateFiles, CopyCreatesANewPrivateFileAndNeverOverwrites)
{
    // i * 7 alone repeats after 256 bytes; the slower i / 251 shifts each repetition. Byte 0 is 0
    // and byte 256 is 1, so a block copied twice or to the wrong place shows up in the comparison.
    std::string big(200'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    // The source is readable by others, yet the copy has to come out as 0600: the mode is not
    // copied along with the bytes.
    writeFile("staged", big, 0644);
    makeFolder(".download-tmp");
    UniqueFd temporary = openDirectoryAt(rootFd.get(), ".download-tmp");

    copyFileExclusive(rootFd.get(), "staged", temporary.get(), "partial");
    EXPECT_EQ(readFile(".download-tmp/partial"), big);
    EXPECT_EQ(modeOf(at(".download-tmp/partial")), 0600u);

    writeFile("other", "other");
    EXPECT_EQ(errorOf([&] { copyFileExclusive(rootFd.get(), "other", temporary.get(), "partial"); }), EEXIST);
    EXPECT_EQ(readFile(".download-tmp/partial"), big);

    link(at("other"), "alias");
    // A link as the source is refused, and the failed copy leaves no empty destination behind.
    EXPECT_EQ(errorOf([&] { copyFileExclusive(rootFd.get(), "alias", temporary.get(), "copy"); }), ELOOP);
    EXPECT_FALSE(entryExists(at(".download-tmp/copy")));
}

// ---- reading and writing

TEST_F(PrivateFiles, PositionedReadsStopAtTheEnd)
{
    writeFile("file", "0123456789");
    UniqueFd file = openFileAt(rootFd.get(), "file");
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        std::string expected;
    };
    // A read that crosses the end is cut short: offset 8 with length 4 gives the two bytes left,
    // "89". Starting at the end, 10, or beyond it, 25, gives an empty string and no error.
    const Case cases[] = {
        {0, 4, "0123"}, {0, 10, "0123456789"}, {8, 4, "89"}, {9, 1, "9"}, {10, 4, ""}, {25, 4, ""}, {3, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readAt(file.get(), c.offset, c.length), c.expected) << c.offset << "+" << c.length;
    // The offset 2^63 is one more than a signed 64-bit file offset can hold. It has to be refused,
    // since a conversion would make it negative.
    EXPECT_EQ(errorOf([&] { readAt(file.get(), std::uint64_t(1) << 63, 1); }), EINVAL);
}

TEST_F(PrivateFiles, ReadSmallFileEnforcesItsCapFromTheStart)
{
    struct Case {
        std::size_t size;
        std::size_t cap;
        int error;
    };
    // The cap is inclusive: 16 bytes with cap 16 pass, and with cap 15 they give EFBIG instead of
    // a shortened result. A cap of 0 still accepts an empty file.
    const Case cases[] = {
        {0, 0, 0}, {16, 16, 0}, {16, 15, EFBIG}, {1, 0, EFBIG}, {16'384, 16'384, 0}, {16'385, 16'384, EFBIG},
        {200'000, 200'000, 0}, {200'001, 200'000, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
        const std::string bytes(c.size, 'j');
        writeFile("file", bytes);
        UniqueFd file = openFileAt(rootFd.get(), "file");
        // From here, a read that used the descriptor's own position would return nothing, and the
        // comparison would fail for all sizes but 0.
        ASSERT_EQ(::lseek(file.get(), 0, SEEK_END), static_cast<off_t>(c.size)); // its position does not matter
        std::string read;
        EXPECT_EQ(errorOf([&] { read = readSmallFile(file.get(), c.cap); }), c.error);
        if (c.error == 0) {
            EXPECT_EQ(read, bytes);
        }
    }
}

TEST_F(PrivateFiles, WriteAllContinuesAfterAShortWriteAndReportsWhatStopsIt)
{
    // A file size limit makes the kernel accept part of a write, then refuse the rest with EFBIG.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A soft limit cannot be raised above the hard one, so 1000 has to fit below it.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 1000)
        GTEST_SKIP() << "file size limit already below the test's";
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // EFBIG and can be tested.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // Only the soft limit is lowered; lowering the hard one could not be undone without
    // privileges.
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    // The outcome is kept here and compared after the limit and the handler are restored, so the
    // checks themselves run under normal conditions.
    int error = 0;
    {
        UniqueFd file = createFileExclusive(rootFd.get(), "limited");
        error = errorOf([&] { writeAll(file.get(), std::string(4000, 'a')); });
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(error, EFBIG);
    // Of 4000 bytes the kernel takes 1000 and refuses the next write. The 1000 stay in the file:
    // writeAll does not undo a partial write, so cleaning up is left to its caller.
    EXPECT_EQ(fs::file_size(at("limited")), 1000u);

    // O_RDWR lets the same descriptor be read back. The writes leave its position at the end,
    // which readSmallFile does not depend on.
    UniqueFd file = createFileExclusive(rootFd.get(), "unlimited", 0600, O_RDWR);
    const std::string bytes(300'000, 'b');
    writeAll(file.get(), bytes);
    fullSync(file.get());
    EXPECT_EQ(readSmallFile(file.get(), bytes.size()), bytes);
}

// ---- atomic replacement

TEST_F(PrivateFiles, AtomicReplaceLeavesOnlyTheNewFileWithAnExactMode)
{
    writeFile("upload-progress.json", "old", 0644);
    {
        UmaskGuard mask(0277); // would leave the temporary file read-only for its owner
        replaceFileAtomically(rootFd.get(), "upload-progress.json", "new");
    }
    EXPECT_EQ(readFile("upload-progress.json"), "new");
    // A file created with 0600 under the mask 0277 comes out as 0400, and the replaced file had
    // 0644. An exact 0600 therefore follows neither the umask nor the old target.
    EXPECT_EQ(modeOf(at("upload-progress.json")), 0600u);
    EXPECT_EQ(names("."), std::set<std::string>{"upload-progress.json"});

    // This target does not exist yet, so the call creates as well as replaces. The temporary name
    // chosen by the caller has to be gone afterwards too.
    replaceFileAtomically(rootFd.get(), "take.json", "{}", {.temporaryName = ".progress-ABC"});
    EXPECT_EQ(readFile("take.json"), "{}");
    EXPECT_EQ(names("."), (std::set<std::string>{"take.json", "upload-progress.json"}));
}

TEST_F(PrivateFiles, AtomicReplaceFailingAtAnyStepKeepsTheOldBytesAndNoTemporaryFile)
{
    const AtomicWriteStep steps[] = {
        AtomicWriteStep::createTemporary, AtomicWriteStep::write,  AtomicWriteStep::flush,
        AtomicWriteStep::close,           AtomicWriteStep::commit, AtomicWriteStep::flushFolder,
    };
    for (const bool hadTarget : {true, false}) {
        for (const AtomicWriteStep failing : steps) {
            SCOPED_TRACE("step " + std::to_string(static_cast<int>(failing)) + (hadTarget ? "" : ", no target"));
            const std::string folder = "take-" + std::to_string(static_cast<int>(failing)) + (hadTarget ? "" : "-new");
            makeFolder(folder);
            if (hadTarget)
                writeFile(folder + "/upload-progress.json", "old");
            UniqueFd dir = openDirectoryAt(rootFd.get(), folder);

            std::vector<AtomicWriteStep> reached;
            AtomicWriteOptions options;
            // The hook is asked at the steps as they are reached. Returning 0 lets a step go on,
            // and another value makes the call fail with that code.
            options.injectFault = [&](AtomicWriteStep step) {
                reached.push_back(step);
                return step == failing ? EIO : 0;
            };
            EXPECT_EQ(errorOf([&] { replaceFileAtomically(dir.get(), "upload-progress.json", "new", options); }), EIO);
            // The failing step is the last one reported, so a fault ends the sequence and none of
            // the later steps is attempted.
            EXPECT_EQ(reached.back(), failing);

            const std::set<std::string> left = names(folder);
            // Flushing the folder comes after the commit, so this one failure leaves the new bytes
            // in place. A caller must not take an error as proof that the old content is still
            // there.
            if (failing == AtomicWriteStep::flushFolder) {
                // The rename happened; only its durability is in doubt.
                EXPECT_EQ(readFile(folder + "/upload-progress.json"), "new");
                EXPECT_EQ(left, std::set<std::string>{"upload-progress.json"});
            } else if (hadTarget) {
                EXPECT_EQ(readFile(folder + "/upload-progress.json"), "old");
                EXPECT_EQ(left, std::set<std::string>{"upload-progress.json"});
            } else {
                // With no earlier target, a failure before the commit has taken effect leaves the
                // folder as empty as it was.
                EXPECT_TRUE(left.empty());
            }
        }
    }
}

TEST_F(PrivateFiles, AtomicReplaceRemovesOnlyTheTemporaryFileItCreated)
{
    writeFile("target", "old");
    writeFile(".progress-busy", "another writer's");
    // The temporary file could not be created because its name was taken. The cleanup must not
    // delete that name, as the file behind it belongs to someone else.
    EXPECT_EQ(errorOf([&] {
                  replaceFileAtomically(rootFd.get(), "target", "new", {.temporaryName = ".progress-busy"});
              }),
              EEXIST);
    EXPECT_EQ(readFile(".progress-busy"), "another writer's");
    EXPECT_EQ(readFile("target"), "old");

    // A commit of the caller's own: here one that refuses to replace, so the old record stays.
    AtomicWriteOptions exclusive;
    // The hook stands in for the final rename. What it throws reaches the caller, here EEXIST, and
    // the temporary file written before it is still removed, as the list of names at the end
    // shows.
    exclusive.commit = [](int dirFd, const std::string& temporary, const std::string& name) {
        renameExclusiveAt(dirFd, temporary, dirFd, name);
    };
    EXPECT_EQ(errorOf([&] { replaceFileAtomically(rootFd.get(), "target", "new", exclusive); }), EEXIST);
    EXPECT_EQ(readFile("target"), "old");
    EXPECT_EQ(names("."), (std::set<std::string>{".progress-busy", "target"}));
}

// ---- errors and descriptors

TEST_F(PrivateFiles, ErrorMessagesKeepThePathPrivate)
{
    try {
        openFileAt(rootFd.get(), "Jane Doe interview.m4a");
        FAIL() << "opened a missing file";
    } catch (const FileError& error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_TRUE(error.notFound());
        EXPECT_EQ(error.path(), "Jane Doe interview.m4a");
        // what() may end up in a log, so it leaves the file name out. Code that needs the name has
        // to ask path() for it, while the operation stays part of the message.
        EXPECT_EQ(std::string(error.what()).find("Jane"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(error.operation()), std::string::npos);
    }
}

TEST_F(PrivateFiles, NoDescriptorOutlivesAnOperationThatFailed)
{
    makeFolder("a/b");
    writeFile("a/b/file", "x");
    link(at("a"), "alias");
    // Counted once the fixture is ready, so rootFd is in both readings. The codes that errorOf
    // returns below are ignored, because just the number of descriptors matters here.
    const std::size_t before = openDescriptorCount();
    // This walk gets through "a" and "b" before "file" stops it, so descriptors of the levels
    // already passed have to be closed on the way out.
    errorOf([&] { walkDirectories(rootFd.get(), {"a", "b", "file", "c"}); });
    // makeFolder gave "b" the private mode but left "a" to the umask, so the walk stops at "a" or,
    // if that is private, at the missing "c".
    errorOf([&] { walkDirectories(rootFd.get(), {"a", "b", "c"}, {.mode = FolderMode::mustBePrivate}); });
    errorOf([&] { walkDirectories(rootFd.get(), {"alias", "b"}); });
    errorOf([&] { removeTreeAt(rootFd.get(), "missing"); });
    // Source and destination are the same name, so the exclusive copy cannot succeed, and a source
    // that was already opened has to be closed again.
    errorOf([&] { copyFileExclusive(rootFd.get(), "a/b/file", rootFd.get(), "a/b/file"); });
    errorOf([&] {
        AtomicWriteOptions options;
        // By the commit step the temporary file has been created and written, so this fault also
        // covers the descriptor used for writing.
        options.injectFault = [](AtomicWriteStep step) { return step == AtomicWriteStep::commit ? EIO : 0; };
        replaceFileAtomically(rootFd.get(), "target", "x", options);
    });
    { UniqueFd moved = walkDirectories(rootFd.get(), {"a", "b"}); UniqueFd other = std::move(moved); }
    // A listing that succeeds is counted as well: whatever it opens to read the entries must be
    // closed when it returns.
    listDirectory(rootFd.get());
    EXPECT_EQ(openDescriptorCount(), before);
}

} // namespace
} // namespace pellomar
