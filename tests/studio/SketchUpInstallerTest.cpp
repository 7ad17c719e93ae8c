/*
 * Checks how an extension archive's directory is read, which names and destinations are accepted,
 * and what an install leaves on disk. Archives are built as byte strings by two fixtures, one that
 * can plant chosen defects and one that uses libarchive's writer. The reader tests hand those
 * bytes to zipRefusal, while the install tests save them as a file and go through installRefusal.
 * Both helpers turn a thrown Failure into its kind and return an empty optional on success, so
 * EXPECT_FALSE on either one asserts acceptance.
 */
#include "studio/SketchUpInstaller.h"

#include "base/FileError.h"
#include "studio/ToolsBridgePolicyStudio.h"
#include "support/TemporaryFolder.h"
#include "support/StudioZipFixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using studiotest::buildStudioZip;
using studiotest::StudioArchiveEntry;
using studiotest::StudioZipEntry;
using studiotest::StudioZipLayout;
using Kind = SketchUpInstaller::Failure::Kind;

// The defaults leave the archive well formed: no comment, nothing after it, and an entry count
// that still matches the entries. Each test overrides just the field it wants to spoil.
StudioZipLayout layout(std::string comment, std::string afterEnd = {}, std::optional<std::uint16_t> entryCount = {})
{
    StudioZipLayout result;
    result.comment = std::move(comment);
    result.afterEnd = std::move(afterEnd);
    result.entryCount = entryCount;
    return result;
}

// Only a Failure becomes a value. Any other exception escapes and fails the calling test, so a
// reader that threw something else on bad bytes would not pass for one that refuses.
std::optional<Kind> zipRefusal(std::string_view bytes)
{
    try {
        SketchUpInstaller::zipPaths(bytes);
        return std::nullopt;
    } catch (const SketchUpInstaller::Failure& failure) {
        return failure.kind();
    }
}

// A trailing slash marks a folder, which gets no data; other names get one byte.
std::vector<StudioZipEntry> entriesNamed(const std::vector<std::string>& names)
{
    std::vector<StudioZipEntry> entries;
    for (const std::string& name : names)
        entries.push_back({name, name.ends_with('/') ? "" : "x", std::nullopt});
    return entries;
}

// The script plus count - 1 files in the folder.
std::vector<StudioZipEntry> entriesCounting(int count)
{
    // The script takes the first place, so the loop starts at 1: a count of 3 gives
    // pl_elevations.rb, part1.rb and part2.rb. A count of 0 would still give the script, which is
    // why the empty archive is built from an empty list instead.
    std::vector<std::string> names{"pl_elevations.rb"};
    for (int i = 1; i < count; ++i)
        names.push_back("pl_elevations/part" + std::to_string(i) + ".rb");
    return entriesNamed(names);
}

// The text is compared exactly, curly apostrophes included, so rewording a sentence means changing
// it here too. A Failure is built from its kind alone, so the sentence cannot depend on the
// particular cause.
TEST(SketchUpInstallerFailure, SentencesAreTheUsersOwn)
{
    EXPECT_STREQ(SketchUpInstaller::Failure(Kind::invalidArchive).what(),
                 "Choose an Pellomar Zidodedudu .rbz from the studio.");
    EXPECT_STREQ(SketchUpInstaller::Failure(Kind::invalidDestination).what(),
                 "Open SketchUp once to create its Plugins folder, then try again.");
    EXPECT_STREQ(SketchUpInstaller::Failure(Kind::alreadyInstalled).what(),
                 "PL Zidodedudu is already installed. Use SketchUp\u2019s Extension Manager to replace it.");
    EXPECT_STREQ(SketchUpInstaller::Failure(Kind::cannotInstall).what(),
                 "The extension couldn\u2019t be saved in SketchUp\u2019s Plugins folder.");
}

TEST(SketchUpZipReader, ListsTheCentralDirectory)
{
    // The result is a set, so the order of entries in the archive does not matter. A folder entry
    // keeps its trailing slash. The second archive has no such entry, and none is made up from the
    // file below it.
    EXPECT_EQ(SketchUpInstaller::zipPaths(buildStudioZip(studiotest::studioExtensionEntries())),
              (std::set<std::string>{"pl_elevations.rb", "pl_elevations/", "pl_elevations/main.rb"}));
    // Archives made by libarchive's writer read the same way.
    EXPECT_EQ(SketchUpInstaller::zipPaths(studiotest::writeStudioArchive(
                  {{"pl_elevations.rb", "x"}, {"pl_elevations/main.rb", "y"}})),
              (std::set<std::string>{"pl_elevations.rb", "pl_elevations/main.rb"}));
}

TEST(SketchUpZipReader, EntryCountBounds)
{
    // The script counts towards the limit: 512 entries in all pass, and one more refuses.
    EXPECT_FALSE(zipRefusal(buildStudioZip(entriesCounting(512))));
    EXPECT_EQ(zipRefusal(buildStudioZip(entriesCounting(513))), Kind::invalidArchive);
    EXPECT_EQ(zipRefusal(buildStudioZip({})), Kind::invalidArchive);
    // Counts in the end record that do not match the directory.
    EXPECT_EQ(zipRefusal(buildStudioZip(entriesCounting(3), layout({}, {}, 2))), Kind::invalidArchive);
}

TEST(SketchUpZipReader, FindsTheEndRecordOnlyWhereItsCommentEndsTheData)
{
    // An end record has 22 fixed bytes and a comment whose length is stored in 16 bits, so it can
    // start at most 22 + 65,535 = 65,557 bytes before the end of the data.
    const auto entries = studiotest::studioExtensionEntries();
    // The longest comment puts the end record exactly at the far end of the search window.
    EXPECT_FALSE(zipRefusal(buildStudioZip(entries, layout(std::string(65'535, 'c')))));
    // The stored comment length is 0, but one byte follows, so the record does not reach the end
    // of the data and does not count.
    EXPECT_EQ(zipRefusal(buildStudioZip(entries, layout({}, "x"))), Kind::invalidArchive);
    // The same stray byte now also pushes the record to 65,558 bytes before the end, one more than
    // the longest valid distance.
    EXPECT_EQ(zipRefusal(buildStudioZip(entries, layout(std::string(65'535, 'c'), "x"))),
              Kind::invalidArchive);

    // A fake end record inside the comment, whose own comment length falls short of the end, is passed over.
    std::string fake("PK\5\6", 4);
    // These zeros fill the fields between signature and comment length, giving the fake the full
    // fixed size of 4 + 16 + 2 = 22 bytes.
    fake += std::string(16, '\0');
    fake += std::string("\x05\x00", 2); // comment length 5: does not reach the end
    // The fake claims 5 comment bytes where 40 follow, so it ends 35 short. The real record,
    // further back, has a comment of 22 + 40 = 62 bytes that ends exactly with the data, and the
    // search has to carry on until it gets there.
    EXPECT_FALSE(zipRefusal(buildStudioZip(entries, layout(fake + std::string(40, 'c')))));
}

TEST(SketchUpZipReader, RefusesMalformedDirectories)
{
    const std::string good = buildStudioZip(studiotest::studioExtensionEntries());
    // The fixed part of an end record is 22 bytes. The first input is one byte too short to hold
    // it; the second is long enough but has no signature.
    EXPECT_EQ(zipRefusal(good.substr(0, 21)), Kind::invalidArchive);
    EXPECT_EQ(zipRefusal(std::string(22, '\0')), Kind::invalidArchive);

    // A central name that differs from the local header's, even in one letter.
    auto entries = studiotest::studioExtensionEntries();
    // This changes the local header only. The central directory keeps its own spelling, so code
    // that trusted one header and code that trusted the other would see different names.
    entries[2].localName = "pl_elevations/Main.rb";
    EXPECT_EQ(zipRefusal(buildStudioZip(entries)), Kind::invalidArchive);

    // A central directory that does not end where the end record begins.
    std::string shifted = good;
    // The end record comes after the entries and the directory, hence the search from the back.
    const std::size_t end = shifted.rfind(std::string("PK\5\6", 4));
    // Offset 12 is the low byte of the little-endian directory size. Lowering it by one leaves a
    // gap of a byte between the directory's stated end and the end record.
    shifted[end + 12] = static_cast<char>(shifted[end + 12] - 1);
    EXPECT_EQ(zipRefusal(shifted), Kind::invalidArchive);

    // A central header whose local header offset points past the directory's start.
    std::string badOffset = good;
    const std::size_t central = badOffset.find(std::string("PK\1\2", 4));
    // The local header offset fills bytes 42 to 45 of a central header, lowest byte first. Setting
    // the top byte to 0x7F gives an offset of about two thousand million, far beyond this small
    // archive.
    badOffset[central + 45] = '\x7F';
    EXPECT_EQ(zipRefusal(badOffset), Kind::invalidArchive);

    // A name that is not UTF-8.
    EXPECT_EQ(zipRefusal(buildStudioZip(entriesNamed({"pl_elevations.rb", "pl_elevations/\xFF.rb"}))),
              Kind::invalidArchive);
}

TEST(SketchUpZipReader, NamesMustBeTheExtensionsOwn)
{
    struct Case {
        std::vector<std::string> names;
        bool accepted;
    };
    // An accepted list has the script and at least one file below the folder; a bare folder entry
    // is not enough. Inner spaces and a leading dot are fine, but a path part may not end in a dot
    // or a space. Names that differ only in case, or only in a trailing slash, clash with each
    // other. The last two rows set the limit for one path part: 255 characters pass and 256 do
    // not.
    const Case cases[] = {
        {{"pl_elevations.rb", "pl_elevations/main.rb"}, true},
        {{"pl_elevations.rb", "pl_elevations/", "pl_elevations/lib/", "pl_elevations/lib/x y.rb", "pl_elevations/.keep"},
         true},
        {{"pl_elevations.rb", "pl_elevations/main.rb", "README"}, false},
        {{"pl_elevations.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/"}, false},
        {{"pl_elevations/main.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations\\main.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/caf\u00E9.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/lib./x.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/lib /x.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/Main.rb", "pl_elevations/main.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/main.rb", "pl_elevations/main.rb/"}, false},
        {{"pl_elevations.rb", "pl_elevations/../evil.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations//x.rb"}, false},
        {{"/pl_elevations.rb", "pl_elevations/main.rb"}, false},
        {{"pl_elevations.rb", "pl_elevations/" + std::string(256, 'a')}, false},
        {{"pl_elevations.rb", "pl_elevations/" + std::string(255, 'a')}, true},
    };
    for (const Case& c : cases) {
        // Acceptance needs both the name rule and the ZIP reader to agree, while a refusal by
        // either one is enough for a false row.
        EXPECT_EQ(ToolsBridgePolicy::validateRbzArchive(c.names) && !zipRefusal(buildStudioZip(entriesNamed(c.names))),
                  c.accepted)
            << ::testing::PrintToString(c.names);
    }
    // These lists go to the name rule directly, with no archive built around them.
    EXPECT_FALSE(ToolsBridgePolicy::validateRbzArchive({}));
    EXPECT_FALSE(ToolsBridgePolicy::validateRbzArchive({std::string(1025, 'a')}));
}

// ---- Installing into a Plugins folder below a temporary data home ----

class SketchUpInstallTest : public ::testing::Test {
protected:
    // The downloads folder lies outside the data home, so saved archives cannot show up when the
    // Plugins folder and its parent are listed.
    void SetUp() override
    {
        fs::create_directories(plugins());
        fs::create_directories(temp.path() / "downloads");
    }

    fs::path dataHome() const { return temp.path() / "share"; }
    // This is the form the folder rule accepts: a version folder with a four-digit year, then
    // SketchUp, then Plugins.
    fs::path plugins() const { return dataHome() / "SketchUp 2024" / "SketchUp" / "Plugins"; }

    fs::path saveArchive(const std::string& bytes, const std::string& name = "extension.rbz") const
    {
        const fs::path path = temp.path() / "downloads" / name;
        studiotest::writeStudioFile(path, bytes);
        return path;
    }

    // This goes through detail::install because it takes a callback that runs once the folder is
    // in place and before the script is. Leaving the callback empty gives an ordinary install.
    std::optional<Kind> installRefusal(const fs::path& archive, const std::function<void()>& between = {}) const
    {
        try {
            SketchUpInstaller::detail::install(archive, plugins(), dataHome(), between);
            return std::nullopt;
        } catch (const SketchUpInstaller::Failure& failure) {
            return failure.kind();
        }
    }

    // Directory iteration has no fixed order, so the names are sorted to make them comparable.
    // Hidden names are included, links are named without being followed, and subfolders are not
    // entered.
    static std::vector<std::string> listing(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // mismatch in the comparison and not as an error here.
    static std::string contents(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Nothing was added to the Plugins folder and no temporary folder stayed behind.
    void expectUntouched(const std::vector<std::string>& pluginsListing = {}) const
    {
        // Both levels are listed, because a temporary folder left beside Plugins would be visible
        // only in the parent. The expected names must be given in sorted order.
        EXPECT_EQ(listing(plugins()), pluginsListing);
        EXPECT_EQ(listing(plugins().parent_path()), std::vector<std::string>{"Plugins"});
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's files.
    TemporaryFolder temp{"pellomar-studio"};
};

TEST_F(SketchUpInstallTest, InstallsBothItemsAsPrivateFiles)
{
    const fs::path archive = saveArchive(buildStudioZip(studiotest::studioExtensionEntries()));
    EXPECT_FALSE(installRefusal(archive));

    EXPECT_EQ(listing(plugins()), (std::vector<std::string>{"pl_elevations", "pl_elevations.rb"}));
    EXPECT_EQ(contents(plugins() / "pl_elevations.rb"), "require 'pl_elevations/main'\n");
    EXPECT_EQ(contents(plugins() / "pl_elevations" / "main.rb"), "module PlElevations; end\n");
    struct stat status {};
    // With lstat, a symbolic link in the file's place would report its own mode and not its
    // target's.
    ASSERT_EQ(::lstat((plugins() / "pl_elevations" / "main.rb").c_str(), &status), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
    // 0600 also rules those out.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((plugins() / "pl_elevations.rb").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(listing(plugins().parent_path()), std::vector<std::string>{"Plugins"});

    // A second install meets the first and replaces nothing.
    EXPECT_EQ(installRefusal(archive), Kind::alreadyInstalled);
    EXPECT_EQ(contents(plugins() / "pl_elevations.rb"), "require 'pl_elevations/main'\n");
}

TEST_F(SketchUpInstallTest, DeflatedArchiveWithNestedFoldersInstalls)
{
    // There is no entry for lib or lib/deep, so the installer has to create those folders from the
    // file's path.
    const fs::path archive = saveArchive(studiotest::writeStudioArchive({
        {"pl_elevations.rb", "load"},
        {"pl_elevations/", "", StudioArchiveEntry::Type::folder},
        {"pl_elevations/lib/deep/tool.rb", std::string(200'000, 'r')},
    }));
    EXPECT_FALSE(installRefusal(archive));
    EXPECT_EQ(contents(plugins() / "pl_elevations" / "lib" / "deep" / "tool.rb"), std::string(200'000, 'r'));
}

TEST_F(SketchUpInstallTest, AnExistingItemRefusesBeforeTheArchiveIsOpened)
{
    // Even a dangling link counts as present; the archive path does not exist, so opening it would say so.
    fs::create_symlink(temp.path() / "nowhere", plugins() / "pl_elevations");
    // A missing archive on its own gives invalidArchive, so this kind shows that the destination
    // was looked at first.
    EXPECT_EQ(installRefusal(temp.path() / "missing.rbz"), Kind::alreadyInstalled);
    expectUntouched({"pl_elevations"});
}

TEST_F(SketchUpInstallTest, HostileArchivesLeaveThePluginsFolderUntouched)
{
    struct Case {
        const char* label;
        std::string bytes;
    };
    auto central = studiotest::studioExtensionEntries();
    // The central directory still carries the ordinary name, so checking that one alone would let
    // a file with another name through.
    central[2].localName = "pl_elevations/evil.rb";
    // The large files are 40 MiB and 30 MiB. Each is below the 64 MiB limit and only their sum of
    // 70 MiB exceeds it, so the limit has to apply to the total across entries. The link entry has
    // an acceptable name and is refused for its type.
    const Case cases[] = {
        {"parent folder name", buildStudioZip(entriesNamed({"pl_elevations.rb", "pl_elevations/../evil.rb"}))},
        {"absolute name", buildStudioZip(entriesNamed({"pl_elevations.rb", "/pl_elevations/x.rb"}))},
        {"central name differs from local", buildStudioZip(central)},
        {"symbolic link entry",
         studiotest::writeStudioArchive({{"pl_elevations.rb", "x"},
                                        {"pl_elevations/main.rb", "y"},
                                        {"pl_elevations/link.rb", "/etc/passwd", StudioArchiveEntry::Type::symbolicLink}})},
        {"more than 64 MiB once inflated",
         studiotest::writeStudioArchive({{"pl_elevations.rb", "x"},
                                        {"pl_elevations/a.bin", std::string(40 << 20, '\0')},
                                        {"pl_elevations/b.bin", std::string(30 << 20, '\0')}})},
        {"not a ZIP at all", std::string(4096, 'z')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installRefusal(saveArchive(c.bytes)), Kind::invalidArchive) << c.label;
        // Checked inside the loop, so that anything left behind fails at the archive that caused
        // it.
        expectUntouched();
    }
}

TEST_F(SketchUpInstallTest, ArchiveFileMustBeASmallRegularRbz)
{
    const std::string bytes = buildStudioZip(studiotest::studioExtensionEntries());
    // These bytes install under an .rbz name, so the extension alone is the reason for refusal.
    EXPECT_EQ(installRefusal(saveArchive(bytes, "extension.zip")), Kind::invalidArchive);
    EXPECT_EQ(installRefusal(temp.path() / "missing.rbz"), Kind::invalidArchive);

    const fs::path linked = temp.path() / "downloads" / "linked.rbz";
    fs::create_symlink(saveArchive(bytes), linked);
    // The link leads to a good archive and ends in .rbz itself, so it is refused for being a link.
    EXPECT_EQ(installRefusal(linked), Kind::invalidArchive);

    fs::create_directory(temp.path() / "downloads" / "folder.rbz");
    EXPECT_EQ(installRefusal(temp.path() / "downloads" / "folder.rbz"), Kind::invalidArchive);

    EXPECT_EQ(installRefusal(saveArchive("", "empty.rbz")), Kind::invalidArchive);

    // One byte over 16 MiB (sparse, so the test writes almost nothing).
    const fs::path large = saveArchive(bytes, "large.RBZ");
    // Growing a file this way appends zeros. The assertion matters because, if the resize failed,
    // the file would still be a small archive that installs.
    ASSERT_EQ(::truncate(large.c_str(), SketchUpInstaller::maxArchiveBytes + 1), 0);
    EXPECT_EQ(installRefusal(large), Kind::invalidArchive);
    // This has to come before the next install, which succeeds and fills the folder.
    expectUntouched();

    // Upper-case extension is fine.
    EXPECT_FALSE(installRefusal(saveArchive(bytes, "Extension.RBZ")));
}

TEST_F(SketchUpInstallTest, ScriptAppearingBetweenTheRenamesMovesTheFolderBack)
{
    const fs::path archive = saveArchive(buildStudioZip(studiotest::studioExtensionEntries()));
    bool ran = false;
    // The directory check confirms the moment: the folder has already been moved in, and the
    // script's name is still free until this writes to it.
    const auto planted = [&] {
        ran = true;
        EXPECT_TRUE(fs::is_directory(plugins() / "pl_elevations"));
        studiotest::writeStudioFile(plugins() / "pl_elevations.rb", "someone else's");
    };
    EXPECT_EQ(installRefusal(archive, planted), Kind::alreadyInstalled);
    EXPECT_TRUE(ran);
    // The folder was visible during the callback and must be gone again, leaving only the planted
    // script.
    expectUntouched({"pl_elevations.rb"});
    // A plain POSIX rename would silently replace an existing file, so unchanged contents show
    // that the script was moved without overwriting.
    EXPECT_EQ(contents(plugins() / "pl_elevations.rb"), "someone else's");
}

TEST_F(SketchUpInstallTest, PluginsFolderRule)
{
    const fs::path home = dataHome();
    // All three exist on disk, so the rule's answer for them depends on the name and not on a
    // missing folder.
    for (const char* version : {"SketchUp 24", "SketchUp 2024 Beta", "SketchUp 2025"})
        fs::create_directories(home / version / "SketchUp" / "Plugins");
    fs::create_directories(temp.path() / "elsewhere" / "SketchUp" / "Plugins");
    // The name and the folders below it are right; the link is the only thing wrong with this one.
    fs::create_directory_symlink(temp.path() / "elsewhere", home / "SketchUp 2023");
    fs::create_directories(home / "SketchUp 2022" / "Other" / "Plugins");

    struct Case {
        // Held as text so that doubled and trailing slashes reach the rule as written.
        std::string path;
        bool accepted;
    };
    // The row with the doubled slash joins strings because the / operator, given an absolute
    // right-hand path, would throw away the data home.
    const Case cases[] = {
        {(home / "SketchUp 2024/SketchUp/Plugins").string(), true},
        {(home / "SketchUp 2025/SketchUp/Plugins").string(), true},
        {(home / "SketchUp 24/SketchUp/Plugins").string(), false},
        {(home / "SketchUp 2024 Beta/SketchUp/Plugins").string(), false},
        {(home / "SketchUp 2024/SketchUp/Plugins/").string(), false},
        {(home / "SketchUp 2024/SketchUp/./Plugins").string(), false},
        {home.string() + "//SketchUp 2024/SketchUp/Plugins", false},
        {(home / "SketchUp 2023/SketchUp/Plugins").string(), false}, // a link below the data home
        {(home / "SketchUp 2022/Other/Plugins").string(), false},
        {(home / "SketchUp 2026/SketchUp/Plugins").string(), false}, // not there
        {(temp.path() / "elsewhere/SketchUp/Plugins").string(), false},
        {"SketchUp 2024/SketchUp/Plugins", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToolsBridgePolicy::validateSketchUpPluginsDir(c.path, home), c.accepted) << c.path;

    // Dot components are not canonical, even where they come with the data home as given.
    const std::pair<fs::path, fs::path> dotted[] = {
        {home / ".", home / "./SketchUp 2024/SketchUp/Plugins"},
        {home / "x" / "..", home / "x/../SketchUp 2024/SketchUp/Plugins"},
    };
    // Without this folder, x/.. would not resolve and the second pair could be refused for being
    // absent.
    fs::create_directory(home / "x");
    for (const auto& [dottedHome, plugins] : dotted)
        EXPECT_FALSE(ToolsBridgePolicy::validateSketchUpPluginsDir(plugins, dottedHome)) << plugins;

    // A data home that is itself reached through a link is fine: only links below it refuse.
    fs::create_directory_symlink(home, temp.path() / "home-link");
    // Destination and data home share the linked prefix, so the link lies above the part that is
    // searched for links.
    EXPECT_TRUE(ToolsBridgePolicy::validateSketchUpPluginsDir(temp.path() / "home-link/SketchUp 2024/SketchUp/Plugins",
                                                              temp.path() / "home-link"));

    const fs::path archive = saveArchive(buildStudioZip(studiotest::studioExtensionEntries()));
    try {
        // The public entry point is used here to show that it applies the folder rule itself. The
        // archive is good, so the destination is the only thing to refuse.
        SketchUpInstaller::install(archive, home / "SketchUp 2023/SketchUp/Plugins", home);
        ADD_FAILURE() << "installed through a link";
    } catch (const SketchUpInstaller::Failure& failure) {
        EXPECT_EQ(failure.kind(), Kind::invalidDestination);
    }
    // The link's real target must stay empty as well, since a write through the link would land
    // there.
    EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere" / "SketchUp" / "Plugins"));
}

} // namespace
} // namespace pellomar
