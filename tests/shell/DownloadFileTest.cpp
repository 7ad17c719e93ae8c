/*
 * Checks how a downloaded file gets a usable name, is moved into the downloads folder without
 * replacing anything, and keeps a marking of where it came from. Naming is tested on tables of
 * input and result. Publishing works on real temporary folders, with a fake marker and a
 * replaceable rename function that can force errors or the copy path between file systems. The
 * last tests cover adding a missing marking and storing it in real extended attributes, and they
 * skip or relax checks where the file system keeps none.
 */
#include "shell/DownloadFile.h"

#include "base/FileError.h"
#include "base/Log.h"
#include "platform/XattrFileMarker.h"
#include "support/FakeFileMarker.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace DownloadFile;

void writeFile(const fs::path& path, const std::string& bytes)
{
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before the caller goes on. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy every byte, white space included. A file that cannot be opened
    // reads as an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& folder)
{
    // The iterator also lists names that begin with a dot, so a hidden temporary folder left
    // behind would show up in the comparison.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(DownloadFile, SanitizeMakesASafeName)
{
    // With ".pdf" this makes 150 characters. The limit of 100 leaves 96 for the stem once the four
    // of the extension are kept.
    const std::string longStem(146, 'a');
    // Some results depend on the order of steps. After the leading dots and spaces, "pdf" has no
    // further dot and is taken as an extension, giving "file.pdf", while "tar.gz" has one and
    // stays a name. The emoji is two UTF-16 units, hence two underscores. Cutting 99 letters, a
    // space and more letters at 100 leaves a space at the end, which is dropped too. An extension
    // of 120 letters is too long to keep, so that name is simply cut.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        // Nothing usable: the fallback name.
        {std::nullopt, "download"},
        {"", "download"},
        {" .. . ", "download"},
        {"...", "download"},
        {"reports/", "download"},
        // Only the last path component, whichever separator.
        {"reports/2024/summary.pdf", "summary.pdf"},
        {"..\\..\\evil.sh", "evil.sh"},
        // Leading dots: an extension alone stays an extension, a hidden name loses its dots.
        {".pdf", "file.pdf"},
        {"  ...pdf", "file.pdf"},
        {".profile.txt", "profile.txt"},
        {"  ..hidden.tar.gz", "hidden.tar.gz"},
        {" report .pdf ", "report .pdf"},
        {". . .. x.pdf", "x.pdf"},
        {" . . .pdf  ", "file.pdf"},
        {". . .tar.gz", "tar.gz"},
        {". .  ", "download"},
        // Compatibility forms fold to ASCII first; every other UTF-16 unit becomes "_".
        {"\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x90\xEF\xBC\x91.pdf", "rep1.pdf"}, // full-width letters and digit
        {"\xEF\xAC\x81le.txt", "file.txt"},                                    // the "fi" ligature
        {"caf\xC3\xA9.pdf", "caf_.pdf"},
        {"cafe\xCC\x81.pdf", "caf_.pdf"}, // composed by NFKC: one underscore, not two
        {"\xF0\x9F\x98\x80.txt", "__.txt"},
        {"x\xEF\xBC\x8Fy.txt", "x_y.txt"}, // a full-width solidus does not split the name
        {"a\tb\x01" "c:d?.txt", "a_b_c_d_.txt"},
        {"\xFF\xC3.txt", "__.txt"}, // bytes that are not UTF-8 count as one replacement character each
        {"name.", "name."},
        // At most 100 characters, keeping a short extension.
        {longStem + ".pdf", std::string(96, 'a') + ".pdf"},
        {std::string(99, 'a') + " " + std::string(50, 'b'), std::string(99, 'a')},
        {"a." + std::string(120, 'b'), "a." + std::string(98, 'b')},
        {std::string(100, 'c'), std::string(100, 'c')},
    };
    for (const auto& [suggested, expected] : cases) {
        // A missing suggestion is passed on as such, not as an empty string. The view points into
        // the table, which outlives the call.
        const auto input = suggested ? std::optional<std::string_view>(*suggested) : std::nullopt;
        EXPECT_EQ(sanitize(input), expected) << suggested.value_or("<none>");
    }
}

// A hostile server's name of dots and spaces costs time in proportion to its length, not its square.
TEST(DownloadFile, SanitizeTakesLinearTime)
{
    std::string hostile;
    for (int i = 0; i < 10'000; ++i)
        hostile += ". ";
    hostile += "x.txt";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sanitize(hostile), "x.txt");
    // The first 19,999 characters end in a dot, without the space after it. Adding "pdf" therefore
    // makes ".pdf" follow the run of dots and spaces, which is the extension-only case.
    EXPECT_EQ(sanitize(hostile.substr(0, 19'999) + "pdf"), "file.pdf");
    // The limit covers both calls. For some 20,000 characters, quadratic work would mean around
    // 400 million steps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(DownloadFile, FileExtension)
{
    // The result includes the dot and starts at the last one. A dot at the very start or the very
    // end makes no extension.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.pdf", ".pdf"}, {"archive.tar.gz", ".gz"}, {".profile", ""}, {"name.", ""}, {"noext", ""}, {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(fileExtension(name), expected) << name;
}

class DownloadPublish : public ::testing::Test {
protected:
    fs::path stage(const std::string& bytes = "downloaded bytes")
    {
        // The staged path is the same on every call, so a test can stage again once the previous
        // file has been published.
        const fs::path staged = staging_.path() / std::string(stagedFileName);
        writeFile(staged, bytes);
        return staged;
    }
    const fs::path& downloads() const { return downloads_.path(); }

    // Renames for real, except that moving the staged file reports another file system.
    ExclusiveRename crossVolumeFor(const fs::path& staged, int laterError = 0)
    {
        // The result is an errno value. EXDEV for the staged path forces publish to copy; the copy
        // has a different path, so its final move is a real rename, or fails with laterError when
        // one is given. Both values are captured by copy because the function outlives this call.
        return [staged, laterError](const std::string& from, const std::string& to) {
            if (from == staged.string())
                return EXDEV;
            return laterError != 0 ? laterError : renameExclusively(from, to);
        };
    }

    TemporaryFolder staging_;
    TemporaryFolder downloads_;
    FakeFileMarker marker_;
};

TEST_F(DownloadPublish, TakenNamesGetTheNextNumber)
{
    writeFile(downloads() / "report.pdf", "first");
    writeFile(downloads() / "report (2).pdf", "second");
    const fs::path staged = stage("third");

    // The plain name and number 2 are taken, so the file lands on number 3. Numbering starts at 2,
    // and the files already there keep their contents.
    const fs::path published = publish(staged, "report.pdf", downloads(), marker_);

    EXPECT_EQ(published, downloads() / "report (3).pdf");
    EXPECT_EQ(readFile(published), "third");
    EXPECT_EQ(readFile(downloads() / "report.pdf"), "first");
    EXPECT_EQ(readFile(downloads() / "report (2).pdf"), "second");
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(DownloadPublish, NumbersGoBeforeTheLastExtension)
{
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {std::nullopt, "download (2)"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {".bashrc", "file (2).bashrc"},
    };
    // The first publish takes the plain name, which forces a number on the second. ".bashrc" is
    // first turned into "file.bashrc", so its number follows "file".
    for (const auto& [suggested, expected] : cases) {
        publish(stage("one"), suggested, downloads(), marker_);
        const fs::path second = publish(stage("two"), suggested, downloads(), marker_);
        EXPECT_EQ(second.filename(), expected);
        EXPECT_EQ(readFile(second), "two");
    }
}

TEST_F(DownloadPublish, OtherRenameErrorsAreThrownAndKeepTheStagedFile)
{
    const fs::path staged = stage();
    try {
        // A rename error other than a taken name must not lead to a try with the next number; it
        // is thrown with its code.
        publish(staged, "report.pdf", downloads(), marker_, [](const std::string&, const std::string&) {
            return EACCES;
        });
        ADD_FAILURE() << "publish succeeded";
    } catch (const FileError& error) {
        EXPECT_EQ(error.code(), EACCES);
    }
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_TRUE(entries(downloads()).empty());

    try {
        // The real rename is used here. The missing folder is reported, not created.
        publish(staged, "report.pdf", downloads() / "missing", marker_);
        ADD_FAILURE() << "publish into a missing folder succeeded";
    } catch (const FileError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(DownloadPublish, AcrossVolumesCopiesUnderTheSameNameAndLeavesNothingBehind)
{
    writeFile(downloads() / "plan.dwg", "older");
    const fs::path staged = stage("new plan");
    const FileMarking marking{"https://pellomar.example/files/plan.dwg", "https://pellomar.example/projects/12"};
    marker_.markings[staged] = marking;
    ::chmod(staged.c_str(), 0640);

    // The move of the staged file reports EXDEV, so a copy is made. Its own move finds plan.dwg
    // taken and goes on to "plan (2).dwg", just as a plain rename would.
    const fs::path published = publish(staged, "plan.dwg", downloads(), marker_, crossVolumeFor(staged));

    EXPECT_EQ(published, downloads() / "plan (2).dwg");
    EXPECT_EQ(readFile(published), "new plan");
    // The copy is a new file, so it has the mode 0640 because publish carried it over. The mask
    // leaves out special bits such as set-user-ID.
    EXPECT_EQ(fs::status(published).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(fs::exists(staged));
    // An exact match of the folder's contents also proves that no temporary folder remains.
    EXPECT_EQ(entries(downloads()), (std::set<std::string>{"plan.dwg", "plan (2).dwg"}));
    // The copy was marked like the staged file before it was moved into place.
    ASSERT_EQ(marker_.markings.size(), 2u);
    for (const auto& [path, written] : marker_.markings)
        EXPECT_EQ(written, marking) << path;
}

TEST_F(DownloadPublish, AcrossVolumesAnUnmarkedFileStaysUnmarked)
{
    const fs::path staged = stage();
    publish(staged, "a.txt", downloads(), marker_, crossVolumeFor(staged));
    // Counting writes catches an empty marking being written to the copy, which would otherwise be
    // a needless change.
    EXPECT_EQ(marker_.writes, 0);
    EXPECT_TRUE(marker_.markings.empty());
}

TEST_F(DownloadPublish, AcrossVolumesAFailureRemovesTheTemporaryFolder)
{
    const fs::path staged = stage();
    // This marking serves the later steps too. An unmarked file causes no write to the copy, so
    // without it the write error further down would never be met.
    marker_.markings[staged] = {"https://pellomar.example/f", ""};
    // The final placement fails.
    EXPECT_THROW(publish(staged, "a.txt", downloads(), marker_, crossVolumeFor(staged, EACCES)), FileError);
    EXPECT_TRUE(entries(downloads()).empty());
    // The staged file is the one complete copy at this point, so it must survive every failure.
    EXPECT_TRUE(fs::exists(staged));

    // Reading the staged file's marking fails.
    marker_.readError = EIO;
    EXPECT_THROW(publish(staged, "a.txt", downloads(), marker_, crossVolumeFor(staged)), FileError);
    EXPECT_TRUE(entries(downloads()).empty());
    EXPECT_TRUE(fs::exists(staged));

    // Marking the copy fails.
    marker_.readError = 0;
    // The read error is cleared first; otherwise publish would fail on reading again and not get
    // as far as marking the copy.
    marker_.writeError = EIO;
    EXPECT_THROW(publish(staged, "a.txt", downloads(), marker_, crossVolumeFor(staged)), FileError);
    EXPECT_TRUE(entries(downloads()).empty());
    EXPECT_TRUE(fs::exists(staged));

    // The staged file cannot be copied (a link is never followed).
    const fs::path link = staging_.path() / "link";
    // Renaming a link would succeed, so the rename function is built for the link's own path to
    // force the copy, which then has to refuse it.
    fs::create_symlink(staged, link);
    EXPECT_THROW(publish(link, "a.txt", downloads(), marker_, crossVolumeFor(link)), FileError);
    EXPECT_TRUE(entries(downloads()).empty());
}

// /dev/shm is a tmpfs on most systems: a real second file system for the copy path.
TEST(DownloadPublishAcrossFileSystems, RealCopyFromAnotherFileSystem)
{
    // If both folders are on the same device, a plain rename would succeed and the copy path would
    // not be tested, so the test is skipped.
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(TemporaryFolder::defaultParent().c_str(), &tmp) != 0
        || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    TemporaryFolder staging("pellomar-test", "/dev/shm");
    TemporaryFolder downloads;
    const XattrFileMarker marker;
    const fs::path staged = staging.path() / "partial";
    writeFile(staged, "across");
    const FileMarking marking{"https://pellomar.example/f.zip", ""};
    marker.write(staged, marking);
    // This file system may not keep user attributes. Reading the marking back shows whether it
    // does, and the published file's marking is compared only in that case.
    const bool stagedMarked = marker.read(staged).has_value();

    // No rename function is passed, so the real one has to report the crossing between file
    // systems.
    const fs::path published = publish(staged, "f.zip", downloads.path(), marker);

    EXPECT_EQ(published, downloads.path() / "f.zip");
    EXPECT_EQ(readFile(published), "across");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(entries(downloads.path()), std::set<std::string>{"f.zip"});
    if (stagedMarked) {
        EXPECT_EQ(marker.read(published), marking);
    }
}

TEST(DownloadQuarantine, MarksOnlyFilesWithoutAMarkingEntry)
{
    const FileMarking fresh{"https://pellomar.example/new.pdf", "https://pellomar.example/"};
    const FileMarking earlier{"https://pellomar.example/old.pdf", ""};
    FakeFileMarker marker;

    ensureQuarantine("/unmarked", fresh, marker);
    EXPECT_EQ(marker.markings.at("/unmarked"), fresh);

    marker.markings["/marked"] = earlier;
    ensureQuarantine("/marked", fresh, marker);
    EXPECT_EQ(marker.markings.at("/marked"), earlier);

    // A marking that exists but has no entries counts as missing and is filled in, unlike the
    // earlier one above, which stays.
    marker.markings["/empty"] = FileMarking{};
    ensureQuarantine("/empty", fresh, marker);
    EXPECT_EQ(marker.markings.at("/empty"), fresh);

    // When the marking cannot be read, it is unknown whether one exists. The error is thrown and
    // nothing is written, so an earlier marking cannot be overwritten.
    marker.readError = EIO;
    const int writesBefore = marker.writes;
    EXPECT_THROW(ensureQuarantine("/unreadable", fresh, marker), FileError);
    EXPECT_EQ(marker.writes, writesBefore);
}

TEST(XattrFileMarker, KeepsTheMarkingInExtendedAttributes)
{
    TemporaryFolder folder;
    const fs::path file = folder.path() / "f";
    writeFile(file, "x");
    const XattrFileMarker marker;
    EXPECT_EQ(marker.read(file), std::nullopt);

    marker.write(file, {"https://pellomar.example/f", ""});
    // Writing does not throw on a file system without attributes, so reading back is how the test
    // finds out.
    if (!marker.read(file))
        GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
    EXPECT_EQ(marker.read(file), (FileMarking{"https://pellomar.example/f", ""}));

    // An empty attribute reads as a marking without entries, so ensureQuarantine fills it in.
    ASSERT_EQ(::setxattr(file.c_str(), XattrFileMarker::referrerAttribute, "", 0, 0), 0);
    // With the origin gone, only the empty referrer is left. The file then has a marking without
    // entries, which differs from having no marking at all.
    ASSERT_EQ(::removexattr(file.c_str(), XattrFileMarker::originAttribute), 0);
    EXPECT_EQ(marker.read(file), FileMarking{});
    ensureQuarantine(file, {"https://pellomar.example/g", "https://pellomar.example/"}, marker);
    EXPECT_EQ(marker.read(file), (FileMarking{"https://pellomar.example/g", "https://pellomar.example/"}));

    // A missing file is an error for both calls, while missing support for attributes, tested
    // next, is not.
    EXPECT_THROW(marker.read(folder.path() / "missing"), FileError);
    EXPECT_THROW(marker.write(folder.path() / "missing", {"https://pellomar.example/f", ""}), FileError);
}

TEST(XattrFileMarker, AFileSystemWithoutAttributesReadsAsUnmarkedAndIsLogged)
{
    // procfs keeps no extended attributes.
    const fs::path file = "/proc/version";
    const XattrFileMarker marker;
    const Log::Capture capture;
    EXPECT_EQ(marker.read(file), std::nullopt);
    EXPECT_NO_THROW(marker.write(file, {"https://pellomar.example/f", ""}));
    EXPECT_NO_THROW(ensureQuarantine(file, {"https://pellomar.example/f", ""}, marker));
    // The read and the write log one record each, and ensureQuarantine adds two more because it
    // reads and then writes.
    EXPECT_EQ(capture.records().size(), 4u);
    EXPECT_TRUE(capture.contains("No extended attributes"));
    if (!Log::revealsPrivate()) {
        EXPECT_FALSE(capture.contains("/proc/version"));
    }
}

// A signed link carries kilobytes of query; ext4 holds no attribute value that long. The marking is the URL
// without its query and fragment, and a value that still does not fit leaves the file unmarked, never failing
// the download. Written in the build's own temporary folder, on the file system the downloads land on.
TEST(XattrFileMarker, LongURLsNeverFailTheDownload)
{
    TemporaryFolder folder{"pellomar-mark", fs::current_path()};
    const fs::path file = folder.path() / "report.pdf";
    writeFile(file, "x");
    const XattrFileMarker marker;
    const std::string signature(5'000, 'a');
    const FileMarking signedLink{"https://files.pellomar.example/d/report.pdf?sig=" + signature + "#page=2",
                                 "https://pellomar.example/p#" + signature};
    ASSERT_NO_THROW(ensureQuarantine(file, signedLink, marker));
    // This may be empty on a file system without attributes. The result also decides whether the
    // second file's checks below apply.
    const auto marking = marker.read(file);
    if (marking) {
        EXPECT_EQ(*marking, (FileMarking{"https://files.pellomar.example/d/report.pdf", "https://pellomar.example/p"}));
    }

    const fs::path other = folder.path() / "long.pdf";
    writeFile(other, "x");
    const Log::Capture capture;
    // Here the 5,000 characters are in the path, where no query or fragment can be cut off, so the
    // value stays too long.
    EXPECT_NO_THROW(ensureQuarantine(other, {"https://files.pellomar.example/" + signature, ""}, marker));
    if (marking) { // a file system that keeps attributes, but not one this long
        EXPECT_EQ(marker.read(other), std::nullopt);
        // The log capture began after the first file was marked, so the single record belongs to
        // the value that did not fit.
        EXPECT_EQ(capture.records().size(), 1u);
    }
}

} // namespace
} // namespace pellomar
