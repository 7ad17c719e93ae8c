/*
 * Tests the store of Minutes takes on real files in a temporary folder, from creating a take to
 * pruning what an interrupted run left. The fixture gives each test an empty data folder, a clock
 * set to t0 and a store that uses both. Many tests damage the files directly, with wrong modes,
 * links, foreign owners or bad JSON, and then expect single-take calls to throw and listings to
 * skip the take. To look inside an operation, a test makes a second store on the same folders and
 * passes it a commit or move function that records its arguments, fails, or throws after the
 * rename.
 */
#include "stores/MinutesRecordingStore.h"

#include "base/FileError.h"
#include "base/PrivateFiles.h"
#include "support/StoreTestFiles.h"
#include "platform/AudioProbeFixture.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace pellomar {
namespace {

using namespace std::chrono;
using Destination = MinutesUploadProgress::Destination;

// 10:00 UTC on 3 February 2025, the same day as the date in newTake. The fixture's clock starts
// here, and ages and start times in the tests are counted from it.
const SystemTime t0 = sys_days(2025y / 2 / 3) + hours(10);

// Reveals private log values while it lives, so counts can be checked.
class RevealPrivateLogs {
public:
    RevealPrivateLogs() { ::setenv(Log::revealPrivateVariable, "1", 1); }
    ~RevealPrivateLogs() { ::unsetenv(Log::revealPrivateVariable); }
};

// The members are built in the order they are declared, and the store's options use data,
// applicationID and clock, so the store has to stay last. It is built before SetUp makes the data
// folder, so the folder does not exist yet at that moment.
class TakeStoreTest : public ::testing::Test {
protected:
    // The samples are written once for the whole suite; tests copy their bytes into takes and
    // leave the originals alone. The second sample keeps the first two thirds of the bytes, so
    // 9,000 bytes would become 6,000: a file with content whose length cannot be measured.
    static void SetUpTestSuite()
    {
        audioFolder = new TemporaryFolder("take-store-audio");
        audiofixture::writeAacFile(oneSecond());
        fs::copy_file(oneSecond(), cutShort());
        fs::resize_file(cutShort(), fs::file_size(cutShort()) * 2 / 3);
    }
    static void TearDownTestSuite()
    {
        delete audioFolder;
        audioFolder = nullptr;
    }
    static fs::path oneSecond() { return *audioFolder / "one-second.m4a"; }
    static fs::path cutShort() { return *audioFolder / "cut-short.m4a"; }

    // Makes the data folder and nothing below it. The application folder and the root are left to
    // the store, which the test without a root depends on.
    void SetUp() override { fs::create_directory(data); }

    fs::path appFolder() const { return data / applicationID; }
    fs::path root() const { return appFolder() / "MinutesRecordings"; }
    // Folder names use the lowercase id, while the manifest inside writes the same id in upper
    // case.
    fs::path folderOf(const MinutesTake& take) const { return root() / take.localId(); }

    // Builds the take in memory without touching the disk. Each call makes a take with an id of
    // its own, so two calls with the same arguments still give different takes.
    MinutesTake newTake(SystemTime startedAt = t0, std::string owner = "owner") const
    {
        MinutesTake take({"PRJ", std::nullopt, "2025-02-03"}, std::move(owner), startedAt);
        return take;
    }
    MinutesTake created(SystemTime startedAt = t0)
    {
        const MinutesTake take = newTake(startedAt);
        store.create(take);
        return take;
    }
    // A valid record as long as confirmedThrough stays below lastPart: 1 and 2 are accepted, while
    // 3 would confirm the last part too and is refused.
    static MinutesUploadProgress record(std::int64_t confirmedThrough = 1)
    {
        MinutesUploadProgress progress;
        progress.firstRecordingID = "rec1";
        progress.uploadedAt = t0;
        progress.lastPart = 3;
        progress.duration = 3;
        progress.largestPartBytes = 100;
        progress.confirmedThrough = confirmedThrough;
        return progress;
    }
    // Keeps the order the store returned, so comparing the result checks the sorting as well as
    // the numbers.
    std::vector<std::int64_t> numbers(const MinutesSavedTake& saved) const
    {
        std::vector<std::int64_t> result;
        for (const auto& segment : saved.segments)
            result.push_back(segment.number);
        return result;
    }
    // Hidden names are included, so a forgotten staging, confirmed or temporary entry makes a
    // comparison fail. The names are sorted because a directory is read in no fixed order.
    std::vector<std::string> entries(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A pointer, so that the folder is made when the suite starts and not when the program loads.
    static inline TemporaryFolder* audioFolder = nullptr;
    TemporaryFolder temp{"take-store"};
    fs::path data = temp / "data";
    // The id whose folder under the data folder the store is given.
    std::string applicationID = "app.pellomar.mac.StoreTest";
    FakeClock clock{t0, seconds(1000)};
    MinutesRecordingStore store{{.applicationSupportDirectory = data, .applicationID = applicationID, .clock = &clock}};
};

TEST_F(TakeStoreTest, CreateMovesACompleteTakeIntoPlace)
{
    const MinutesTake take = newTake();
    const fs::path first = store.create(take);

    // create returns the path of the first segment, already reserved as an empty file, with its
    // number padded to eight digits.
    EXPECT_EQ(first, root() / take.localId() / "segment-00000001.m4a");
    EXPECT_EQ(fs::file_size(first), 0u);
    // An exact match of the root's entries also shows that the staging folder is gone.
    EXPECT_EQ(entries(root()), std::vector<std::string>{take.localId()});
    EXPECT_EQ(entries(folderOf(take)), (std::vector<std::string>{"segment-00000001.m4a", "take.json"}));
    for (const fs::path& folder : {appFolder(), root(), folderOf(take)})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    EXPECT_EQ(modeOf(folderOf(take) / "take.json"), 0600u);
    EXPECT_EQ(modeOf(first), 0600u);

    const std::string manifest = readFile(folderOf(take) / "take.json");
    // The quotes around the upper-case id make this a check of the stored text itself, which a
    // round trip through the store would not give.
    EXPECT_NE(manifest.find("\"id\":\"" + take.id.uppercased() + "\""), std::string::npos);
    EXPECT_EQ(store.manifest(take.id), take);
    EXPECT_EQ(store.recover(take.id).take, take);
}

TEST_F(TakeStoreTest, CreateNeverLeavesAHalfMadeTakeOrTouchesAnotherOne)
{
    const MinutesTake take = created();
    // The second segment tells this take from a new one: had the failing create below replaced the
    // take, only segment 1 would be left.
    store.reserveSegment(2, folderOf(take));

    // The same take again: the move into place fails, the staging folder goes, the take stays as it was.
    EXPECT_THROW(store.create(take), FileError);
    EXPECT_EQ(entries(root()), std::vector<std::string>{take.localId()});
    EXPECT_EQ(numbers(store.recover(take.id)), (std::vector<std::int64_t>{1, 2}));

    // A staging folder that someone else made is refused and left alone.
    const MinutesTake other = newTake();
    // The staging name follows from the take's id, so the test can occupy it beforehand. The file
    // inside shows whether the store emptied or removed a folder that it did not make.
    fs::create_directory(root() / (".creating-" + other.localId()));
    writeFile(root() / (".creating-" + other.localId()) / "theirs", "x");
    EXPECT_EQ(failureOf([&] { store.create(other); }), storageUnavailable);
    EXPECT_TRUE(present(root() / (".creating-" + other.localId()) / "theirs"));
    EXPECT_FALSE(present(folderOf(other)));
}

TEST_F(TakeStoreTest, ReserveSegmentNumbersAndExclusiveCreation)
{
    const MinutesTake take = created();
    const fs::path folder = folderOf(take);
    // Numbers run from 1 to 99,999,999, the largest that fits in eight digits; 100,000,000 would
    // need a ninth, and the listing would not recognise such a name.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{100'000'000}})
        EXPECT_EQ(failureOf([&] { MinutesRecordingStore::reserveSegment(bad, folder); }), storageUnavailable) << bad;

    EXPECT_EQ(MinutesRecordingStore::reserveSegment(99'999'999, folder), folder / "segment-99999999.m4a");
    EXPECT_EQ(MinutesRecordingStore::reserveSegment(2, folder), folder / "segment-00000002.m4a");
    EXPECT_EQ(modeOf(folder / "segment-00000002.m4a"), 0600u);

    // Content in the file makes a second reservation visible: opening it again with truncation
    // would leave it empty, even if the call then failed.
    writeFile(folder / "segment-00000002.m4a", "written by the writer");
    EXPECT_EQ(failureOf([&] { MinutesRecordingStore::reserveSegment(2, folder); }), storageUnavailable);
    EXPECT_EQ(readFile(folder / "segment-00000002.m4a"), "written by the writer");

    // A plain create would follow the dangling link and make the file at its target. Exclusive
    // creation fails on the link itself, so nothing may appear at the other end.
    fs::create_symlink(temp / "elsewhere.m4a", folder / "segment-00000003.m4a"); // dangling
    EXPECT_EQ(failureOf([&] { MinutesRecordingStore::reserveSegment(3, folder); }), storageUnavailable);
    EXPECT_FALSE(present(temp / "elsewhere.m4a"));

    // The link leads to a good take folder where segment 4 is still free, so the link is the one
    // reason to refuse.
    fs::create_directory_symlink(folder, temp / "linked-take");
    EXPECT_EQ(failureOf([&] { MinutesRecordingStore::reserveSegment(4, temp / "linked-take"); }), storageUnavailable);
}

TEST_F(TakeStoreTest, SegmentsAreListedByNumberAndLookalikesIgnored)
{
    const MinutesTake take = created();
    const fs::path folder = folderOf(take);
    // Reserved out of order, with 10 among them, so that neither the order of creation nor that of
    // the directory gives the expected result by design.
    for (const std::int64_t number : {10, 3, 2})
        MinutesRecordingStore::reserveSegment(number, folder);
    // Each name breaks the pattern in one way: number zero, too few digits, too many, a letter
    // among the digits, a capital S, and an extra ending. They are ignored, and the take still
    // reads.
    for (const char* lookalike : {"segment-00000000.m4a", "segment-1.m4a", "segment-000000001.m4a",
                                  "segment-0000000a.m4a", "Segment-00000004.m4a", "segment-00000005.m4a.tmp"})
        writeFile(folder / lookalike, "");
    EXPECT_EQ(numbers(store.recover(take.id, false)), (std::vector<std::int64_t>{1, 2, 3, 10}));

    // A take need not begin at segment 1, because confirmed parts are deleted from the front while
    // later ones remain.
    fs::remove(folder / "segment-00000001.m4a");
    EXPECT_EQ(numbers(store.recover(take.id, false)), (std::vector<std::int64_t>{2, 3, 10}));
}

TEST_F(TakeStoreTest, RecoverMeasuresPlayableAudioOnlyWhenAsked)
{
    const MinutesTake take = created();
    writeFile(folderOf(take) / "segment-00000001.m4a", readFile(oneSecond()));
    MinutesRecordingStore::reserveSegment(2, folderOf(take));
    // This sample has bytes but gives no duration, unlike the empty segment 3, which has neither.
    writeFile(folderOf(take) / "segment-00000002.m4a", readFile(cutShort()));
    MinutesRecordingStore::reserveSegment(3, folderOf(take)); // empty: never measured

    const MinutesSavedTake measured = store.recover(take.id);
    ASSERT_EQ(measured.segments.size(), 3u);
    EXPECT_DOUBLE_EQ(measured.segments[0].duration, 1.0);
    EXPECT_EQ(measured.segments[0].bytes, static_cast<std::int64_t>(fs::file_size(oneSecond())));
    EXPECT_EQ(measured.segments[0].url, folderOf(take) / "segment-00000001.m4a");
    EXPECT_EQ(measured.segments[1].duration, 0.0);
    EXPECT_EQ(measured.segments[2].bytes, 0);
    // One segment without a duration is enough to make the whole take unplayable, although segment
    // 1 is good.
    EXPECT_FALSE(measured.playable());
    // The total leaves out the cut file. With a sample of 9,000 bytes the cut one holds 6,000, yet
    // bytes() gives 9,000 and not 15,000.
    EXPECT_EQ(measured.bytes(), static_cast<std::int64_t>(fs::file_size(oneSecond())));

    // Passing false skips the measuring, so even the good segment reports 0 here. A duration of 0
    // therefore does not by itself mean bad audio.
    for (const auto& segment : store.recover(take.id, false).segments)
        EXPECT_EQ(segment.duration, 0.0);

    fs::remove(folderOf(take) / "segment-00000002.m4a");
    fs::remove(folderOf(take) / "segment-00000003.m4a");
    EXPECT_TRUE(store.recover(take.id).playable());
}

// The cases share one take, so each undo must restore the segment exactly; otherwise the next case
// would be refused for the wrong reason.
TEST_F(TakeStoreTest, OnlyPrivateSegmentFilesAreRecovered)
{
    const MinutesTake take = created();
    const fs::path segment = folderOf(take) / "segment-00000001.m4a";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
        bool accepted;
    };
    // Any permission for group or others is refused, be it reading (0644) or writing (0620). 0400
    // passes, since the owner can still read. A second hard link is refused because the same
    // content can then be reached under a name outside the take.
    const Case cases[] = {
        {"mode 0644", [&] { fs::permissions(segment, fs::perms(0644)); }, [&] { fs::permissions(segment, fs::perms(0600)); }, false},
        {"mode 0400", [&] { fs::permissions(segment, fs::perms(0400)); }, [&] { fs::permissions(segment, fs::perms(0600)); }, true},
        {"mode 0620", [&] { fs::permissions(segment, fs::perms(0620)); }, [&] { fs::permissions(segment, fs::perms(0600)); }, false},
        {"second hard link", [&] { fs::create_hard_link(segment, temp / "copy"); }, [&] { fs::remove(temp / "copy"); }, false},
        {"symbolic link",
         [&] {
             fs::rename(segment, temp / "real.m4a");
             fs::create_symlink(temp / "real.m4a", segment);
         },
         [&] {
             fs::remove(segment);
             fs::rename(temp / "real.m4a", segment);
         },
         false},
    };
    for (const Case& c : cases) {
        c.make();
        if (c.accepted) {
            EXPECT_EQ(store.recover(take.id).segments.size(), 1u) << c.name;
            EXPECT_EQ(store.listExcluding().size(), 1u) << c.name;
        } else {
            // One bad segment makes the whole take unreadable: recover throws, and the listing
            // drops the take instead of returning it without that segment.
            EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable) << c.name;
            EXPECT_TRUE(store.listExcluding().empty()) << c.name;
        }
        c.undo();
    }

    // This part comes last because GTEST_SKIP leaves the test at once; the cases above have run by
    // then for every user.
    if (!runningAsRoot())
        GTEST_SKIP() << "changing a file's owner needs root";
    // Root can open the file whoever owns it, so the refusal has to come from a check of the owner
    // and not from a failed open.
    ASSERT_EQ(::chown(segment.c_str(), foreignUser, foreignUser), 0);
    EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable);
    EXPECT_TRUE(store.listExcluding().empty());
}

TEST_F(TakeStoreTest, ManifestsAreBoundedPrivateAndMustNameTheirFolder)
{
    const MinutesTake take = created();
    const fs::path manifest = folderOf(take) / "take.json";
    const std::string encoded = take.encoded();
    // Spaces after the JSON keep it valid, so the size alone decides. The size must not be below
    // that of the encoded take, or the unsigned subtraction would wrap round.
    const auto padded = [&](std::size_t size) { return encoded + std::string(size - encoded.size(), ' '); };

    // 16,384 bytes is the largest manifest accepted; the first refused case is one byte longer.
    writeFile(manifest, padded(16'384));
    EXPECT_EQ(store.recover(take.id).take, take);

    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
    };
    // The foreign manifest is valid in itself and private; it fails because its id is not the one
    // in the folder's name.
    const Case refused[] = {
        {"16,385 bytes", padded(16'385), 0600},
        {"empty", "", 0600},
        {"readable by others", encoded, 0644},
        {"foreign id", newTake().encoded(), 0600},
    };
    // After the loop the foreign manifest stays in place with mode 0600. It is the unreadable take
    // that both log checks below count.
    for (const Case& c : refused) {
        writeFile(manifest, c.bytes, c.mode);
        EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable) << c.name;
    }

    // Skipped by the listings, with one logged count; manifest() logs it too and throws.
    RevealPrivateLogs reveal;
    const MinutesTake good = created(t0 + hours(1));
    {
        Log::Capture capture;
        const std::vector<MinutesSavedTake> listed = store.listExcluding();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].take, good);
        EXPECT_TRUE(capture.contains("Skipped unreadable Minutes takes: 1"));
    }
    {
        // A new capture, so the message logged by the listing above cannot satisfy this check.
        Log::Capture capture;
        EXPECT_EQ(failureOf([&] { store.manifest(take.id); }), storageUnavailable);
        EXPECT_TRUE(capture.contains("Skipped unreadable Minutes takes: 1"));
    }

    writeFile(manifest, "{\"id\":", 0600);
    // Broken JSON in an acceptable file throws the decoding error, while size, mode and id
    // problems give storageUnavailable.
    EXPECT_THROW(store.recover(take.id), MinutesDecodingError);
    fs::remove(manifest);
    // With the folder there but no manifest, the answer is storageUnavailable; recordingNotFound
    // is kept for a take that has no folder.
    EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable);
    EXPECT_TRUE(present(folderOf(take))) << "an unreadable take is left untouched";
}

TEST_F(TakeStoreTest, WithoutARootOnlyCreateMakesOne)
{
    const Uuid id = Uuid::random();
    // Without a root, recover reports a missing recording, lookups and listings come back empty,
    // changes to a take fail, and discard and prune quietly do nothing.
    EXPECT_EQ(failureOf([&] { store.recover(id); }), recordingNotFound);
    EXPECT_EQ(store.manifest(id), std::nullopt);
    EXPECT_TRUE(store.manifests().empty());
    EXPECT_TRUE(store.listExcluding().empty());
    EXPECT_EQ(store.progress(id), std::nullopt);
    EXPECT_EQ(failureOf([&] { store.writeProgress(record(), id); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { store.removeConfirmedParts(id, 1); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { store.confirm(id); }), storageUnavailable);
    store.discard(id);
    store.prune();
    // Checking the outermost folder covers them all: had any call made the root, the application
    // folder would exist too.
    EXPECT_FALSE(present(appFolder()));

    created();
    // Now the root exists and only the take is missing, and the answers stay the same.
    EXPECT_EQ(failureOf([&] { store.recover(id); }), recordingNotFound);
    EXPECT_EQ(store.manifest(id), std::nullopt);
    store.discard(id);
}

TEST_F(TakeStoreTest, ApplicationFolderIsRepairedButTheRootMustAlreadyBePrivate)
{
    const MinutesTake take = created();

    // A mere listing is enough to set the application folder back from 0755 to 0700. The root gets
    // no such repair, as the next part shows.
    fs::permissions(appFolder(), fs::perms(0755));
    EXPECT_EQ(store.manifests().size(), 1u);
    EXPECT_EQ(modeOf(appFolder()), 0700u);

    fs::permissions(root(), fs::perms(0755));
    const Uuid id = take.id;
    const std::function<void()> operations[] = {
        [&] { store.create(newTake()); },
        [&] { store.recover(id); },
        [&] { store.manifest(id); },
        [&] { store.manifests(); },
        [&] { store.listExcluding(); },
        [&] { store.progress(id); },
        [&] { store.writeProgress(record(), id); },
        [&] { store.removeConfirmedParts(id, 1); },
        [&] { store.confirm(id); },
        [&] { store.discard(id); },
    };
    // Reads are refused as well as writes, and so is discard, which otherwise accepts a take that
    // is missing.
    for (const auto& operation : operations)
        EXPECT_EQ(failureOf(operation), storageUnavailable);
    // prune must neither throw nor change anything here; the two checks after it look at the mode
    // and the take's manifest.
    store.prune();
    EXPECT_EQ(modeOf(root()), 0755u);
    EXPECT_TRUE(present(folderOf(take) / "take.json"));

    // A take folder with other permission bits is refused and skipped.
    fs::permissions(root(), fs::perms(0700));
    fs::permissions(folderOf(take), fs::perms(0750));
    EXPECT_EQ(failureOf([&] { store.recover(id); }), storageUnavailable);
    EXPECT_TRUE(store.listExcluding().empty());
}

TEST_F(TakeStoreTest, SymbolicLinksPlantedInThePathAreRefused)
{
    const MinutesTake take = created();
    // With a record in place, following the link would make progress return it. Without one, the
    // call could come back empty and hide the difference.
    store.writeProgress(record(), take.id);

    // The take folder swapped for a link to a copy elsewhere.
    fs::rename(folderOf(take), temp / "moved-take");
    fs::create_directory_symlink(temp / "moved-take", folderOf(take));
    EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { store.progress(take.id); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { store.discard(take.id); }), storageUnavailable);
    EXPECT_TRUE(store.listExcluding().empty());
    // Had discard followed the link, it would have emptied the folder at the other end.
    EXPECT_TRUE(present(temp / "moved-take" / "take.json"));
    // This removes the link and not its target, and must come first so that the name is free for
    // the real folder.
    fs::remove(folderOf(take));
    fs::rename(temp / "moved-take", folderOf(take));

    // The root, then the application folder, swapped for links.
    for (const fs::path& level : {root(), appFolder()}) {
        const fs::path aside = temp / ("aside-" + level.filename().string());
        fs::rename(level, aside);
        fs::create_directory_symlink(aside, level);
        EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable) << level;
        EXPECT_EQ(failureOf([&] { store.create(newTake()); }), storageUnavailable) << level;
        EXPECT_EQ(failureOf([&] { store.manifests(); }), storageUnavailable) << level;
        // prune has to return without an exception here, and the recover after the loop shows that
        // the take behind the links survived.
        store.prune();
        fs::remove(level);
        fs::rename(aside, level);
    }
    EXPECT_EQ(store.recover(take.id).take, take);

    // A custom root that is a link.
    fs::create_directory_symlink(root(), temp / "root-link");
    const MinutesRecordingStore linked({.root = temp / "root-link"});
    EXPECT_EQ(failureOf([&] { linked.recover(take.id); }), storageUnavailable);
    // The same folder given by its real path works, so the link was the reason for the refusal
    // above.
    const MinutesRecordingStore direct({.root = root()});
    EXPECT_EQ(direct.recover(take.id).take, take);
}

TEST_F(TakeStoreTest, ForeignOwnedFoldersAreRefused)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "changing a folder's owner needs root";
    const MinutesTake take = created();
    ASSERT_EQ(::chown(folderOf(take).c_str(), foreignUser, foreignUser), 0);
    EXPECT_EQ(failureOf([&] { store.recover(take.id); }), storageUnavailable);
    EXPECT_TRUE(store.listExcluding().empty());

    // Wrong permission bits on the application folder are repaired, but a foreign owner is
    // refused.
    ASSERT_EQ(::chown(appFolder().c_str(), foreignUser, foreignUser), 0);
    EXPECT_EQ(failureOf([&] { store.manifests(); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { store.create(newTake()); }), storageUnavailable);
}

TEST_F(TakeStoreTest, ListsNewestFirstKeepingListingOrderForTies)
{
    const MinutesTake oldest = created(t0);
    const MinutesTake newest = created(t0 + hours(2));
    const MinutesTake tieA = created(t0 + hours(1));
    const MinutesTake tieB = created(t0 + hours(1));
    // The folder gets the private mode, so its upper-case name is the one thing that keeps it out
    // of the listing.
    fs::create_directory(root() / tieA.id.uppercased()); // not a take folder name
    fs::permissions(root() / tieA.id.uppercased(), fs::perms(0700));

    // The tie keeps the order in which the folder listing returns the two takes.
    std::vector<Uuid> tieOrder;
    // Directory order cannot be known beforehand, so the test reads it with the same kind of
    // listing and expects the store to keep it. This needs a stable sort by start time.
    for (const auto& entry : listDirectory(openDirectoryPath(root().string()).get())) {
        if (entry.name == tieA.localId() || entry.name == tieB.localId())
            tieOrder.push_back(*Uuid::parseLowercase(entry.name));
    }
    const std::vector<MinutesSavedTake> listed = store.listExcluding();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].take, newest);
    EXPECT_EQ(listed[1].take.id, tieOrder[0]);
    EXPECT_EQ(listed[2].take.id, tieOrder[1]);
    EXPECT_EQ(listed[3].take, oldest);

    // Four takes less the excluded one leave three, in both kinds of listing.
    EXPECT_EQ(store.listExcluding(newest.id).size(), 3u);
    EXPECT_EQ(store.manifests(oldest.id).size(), 3u);

    // A take whose manifest changed after it was listed is not the take the caller meant.
    const std::vector<MinutesTake> manifests = store.manifests();
    MinutesTake changed = oldest;
    // The id stays the same, so list has to compare the whole manifest with the one it was given.
    // The changed take drops out, leaving three of four.
    changed.owner = "someone else";
    writeFile(folderOf(oldest) / "take.json", changed.encoded());
    EXPECT_EQ(store.list(manifests).size(), 3u);
}

TEST_F(TakeStoreTest, ProgressRecordsAreReplacedWholeOrNotAtAll)
{
    const MinutesTake take = created();
    EXPECT_EQ(store.progress(take.id), std::nullopt);

    MinutesUploadProgress first = record();
    // Setting a destination makes the comparison below cover that field too, which record() leaves
    // at its default.
    first.destination = Destination::append("note-1");
    store.writeProgress(first, take.id);
    EXPECT_EQ(store.progress(take.id), first);
    EXPECT_EQ(modeOf(folderOf(take) / "upload-progress.json"), 0600u);

    // An invalid record is refused before anything is written.
    MinutesUploadProgress invalid = first;
    // lastPart is 3, so this value would confirm everything, the last part included.
    invalid.confirmedThrough = 3;
    EXPECT_EQ(failureOf([&] { store.writeProgress(invalid, take.id); }), storageUnavailable);
    EXPECT_EQ(store.progress(take.id), first);
    // So is one whose duration the file could not carry: the record that reads back stays.
    MinutesUploadProgress endless = first;
    // JSON has no way to write infinity. The test asks for some exception and leaves its type
    // open, but the earlier record must still read back.
    endless.duration = std::numeric_limits<double>::infinity();
    EXPECT_ANY_THROW(store.writeProgress(endless, take.id));
    EXPECT_EQ(store.progress(take.id), first);

    // A commit that fails keeps the previous record and leaves no temporary file.
    std::vector<std::pair<fs::path, fs::path>> commits;
    // commitProgress stands in for the last step, which puts the finished temporary file in the
    // record's place. Throwing before any rename leaves that file behind, so the store itself has
    // to remove it.
    const MinutesRecordingStore failing({.applicationSupportDirectory = data, .applicationID = applicationID,
                                         .commitProgress = [&](const fs::path& from, const fs::path& to) {
                                             commits.emplace_back(from, to);
                                             throw CallRecorderRecords::Failure(storageUnavailable);
                                         }});
    EXPECT_EQ(failureOf([&] { failing.writeProgress(record(2), take.id); }), storageUnavailable);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].second, folderOf(take) / "upload-progress.json");
    // The temporary file lies in the take's own folder, so a rename stays within one file system
    // and can replace the record in a single step.
    EXPECT_EQ(commits[0].first.parent_path(), folderOf(take));
    const std::string temporary = commits[0].first.filename().string();
    EXPECT_TRUE(temporary.starts_with(".progress-"));
    // ".progress-" has ten characters, so the id starts at position 10. Comparing it with its own
    // upper-case form rejects lower-case letters, which parse alone might accept.
    EXPECT_TRUE(Uuid::parse(temporary.substr(10)) && temporary.substr(10) == Uuid::parse(temporary.substr(10))->uppercased());
    EXPECT_EQ(store.progress(take.id), first);
    EXPECT_EQ(entries(folderOf(take)), (std::vector<std::string>{"segment-00000001.m4a", "take.json", "upload-progress.json"}));

    // A commit that goes through the given operation replaces the record.
    const MinutesRecordingStore renaming({.applicationSupportDirectory = data, .applicationID = applicationID,
                                          .commitProgress = [](const fs::path& from, const fs::path& to) {
                                              fs::rename(from, to);
                                          }});
    renaming.writeProgress(record(2), take.id);
    EXPECT_EQ(store.progress(take.id), record(2));
}

TEST_F(TakeStoreTest, StoredProgressRecordsAreCheckedOnEveryRead)
{
    const MinutesTake take = created();
    const fs::path file = folderOf(take) / "upload-progress.json";
    MinutesUploadProgress allConfirmed = record();
    allConfirmed.confirmedThrough = 3;

    // Written straight to the file, since writeProgress would refuse it. Reading must apply the
    // same rule: 3 of 3 confirmed is not a valid state.
    writeFile(file, allConfirmed.encoded()); // decodes, but is not valid
    EXPECT_EQ(failureOf([&] { store.progress(take.id); }), storageUnavailable);
    // Padded to 16,385 bytes in all, one over the limit; the same record padded to 16,384 is
    // accepted further down.
    writeFile(file, record().encoded() + std::string(16'385 - record().encoded().size(), ' '));
    EXPECT_EQ(failureOf([&] { store.progress(take.id); }), storageUnavailable);
    writeFile(file, record().encoded(), 0640);
    EXPECT_EQ(failureOf([&] { store.progress(take.id); }), storageUnavailable);
    // Valid JSON with fields missing fails in decoding, so the error type differs from that of the
    // other refusals.
    writeFile(file, R"({"firstRecordingID":"rec1"})");
    EXPECT_THROW(store.progress(take.id), MinutesDecodingError);
    writeFile(file, record().encoded() + std::string(16'384 - record().encoded().size(), ' '));
    EXPECT_EQ(store.progress(take.id), record());
    // A take that does not exist has no progress, which is an empty answer and not an error.
    EXPECT_EQ(store.progress(Uuid::random()), std::nullopt);
}

TEST_F(TakeStoreTest, ConfirmedPartsAreDeletedInOrderUpToTheNumber)
{
    const MinutesTake take = created();
    MinutesRecordingStore::reserveSegment(2, folderOf(take));
    MinutesRecordingStore::reserveSegment(3, folderOf(take));

    // Segment numbers start at 1, so 0 removes nothing.
    store.removeConfirmedParts(take.id, 0);
    EXPECT_EQ(numbers(store.recover(take.id, false)), (std::vector<std::int64_t>{1, 2, 3}));
    // The number itself is included: 2 removes segments 1 and 2 and keeps 3.
    store.removeConfirmedParts(take.id, 2);
    EXPECT_EQ(numbers(store.recover(take.id, false)), std::vector<std::int64_t>{3});
    EXPECT_EQ(failureOf([&] { store.removeConfirmedParts(Uuid::random(), 2); }), storageUnavailable);
}

TEST_F(TakeStoreTest, ConfirmAndDiscardRemoveTheTake)
{
    const MinutesTake sent = created();
    store.writeProgress(record(), sent.id);
    store.confirm(sent.id);
    // The root is quite empty, so confirm has also deleted the folder under its .confirmed- name.
    EXPECT_EQ(entries(root()), std::vector<std::string>{});
    // Confirming twice is an error, unlike discarding twice, which the end of this test allows.
    EXPECT_EQ(failureOf([&] { store.confirm(sent.id); }), storageUnavailable);

    // A move that fails leaves the take as it was.
    const MinutesTake kept = created();
    const MinutesRecordingStore failing({.applicationSupportDirectory = data, .applicationID = applicationID,
                                         .moveConfirmed = [](const fs::path&, const fs::path&) {
                                             throw std::runtime_error("move refused");
                                         }});
    // The exception of the move function reaches the caller unchanged, and nothing in the take has
    // been deleted by then.
    EXPECT_THROW(failing.confirm(kept.id), std::runtime_error);
    EXPECT_EQ(store.recover(kept.id).take, kept);

    // The given move is called with the take folder and its confirmed name.
    std::vector<std::pair<fs::path, fs::path>> moves;
    const MinutesRecordingStore moving({.applicationSupportDirectory = data, .applicationID = applicationID,
                                        .moveConfirmed = [&](const fs::path& from, const fs::path& to) {
                                            moves.emplace_back(from, to);
                                            fs::rename(from, to);
                                        }});
    moving.confirm(kept.id);
    ASSERT_EQ(moves.size(), 1u);
    // The target is in the same root, so the take leaves the listing by one rename, and its files
    // are deleted afterwards under the hidden name.
    EXPECT_EQ(moves[0], std::make_pair(folderOf(kept), root() / (".confirmed-" + kept.localId())));
    EXPECT_EQ(entries(root()), std::vector<std::string>{});

    const MinutesTake discarded = created();
    MinutesRecordingStore::reserveSegment(2, folderOf(discarded));
    store.discard(discarded.id);
    EXPECT_FALSE(present(folderOf(discarded)));
    store.discard(discarded.id); // nothing left: nothing to do
}

// A discard cut short must not leave a take without its manifest (never listed, never pruned) or without its
// progress record (partly sent audio shown as unsent): the whole folder moves aside before anything goes.
TEST_F(TakeStoreTest, DiscardMovesTheWholeTakeAsideFirst)
{
    const MinutesTake take = created();
    MinutesRecordingStore::reserveSegment(2, folderOf(take));
    store.writeProgress(record(), take.id);
    std::vector<std::string> seenAside;
    // discard goes through the same move function as confirm, so this hook sees the folder between
    // the rename and the deletion.
    const MinutesRecordingStore moving({.applicationSupportDirectory = data, .applicationID = applicationID,
                                        .moveConfirmed = [&](const fs::path& from, const fs::path& to) {
                                            fs::rename(from, to);
                                            // Taken inside the hook, before the store can delete
                                            // anything; a file removed before the move would be
                                            // absent from this list.
                                            seenAside = entries(to);
                                        }});
    moving.discard(take.id);
    EXPECT_EQ(seenAside, (std::vector<std::string>{"segment-00000001.m4a", "segment-00000002.m4a", "take.json",
                                                   "upload-progress.json"}));
    EXPECT_EQ(entries(root()), std::vector<std::string>{});

    // Killed right after the move: the take no longer lists, and the next launch removes what is left.
    const MinutesTake second = created();
    // Throwing after the rename stops discard at the point where a killed process would stop: the
    // folder is moved and nothing is deleted.
    const MinutesRecordingStore killed({.applicationSupportDirectory = data, .applicationID = applicationID,
                                        .moveConfirmed = [&](const fs::path& from, const fs::path& to) {
                                            fs::rename(from, to);
                                            throw std::runtime_error("killed");
                                        }});
    EXPECT_THROW(killed.discard(second.id), std::runtime_error);
    EXPECT_TRUE(store.listExcluding().empty());
    store.prune();
    EXPECT_EQ(entries(root()), std::vector<std::string>{});
}

TEST_F(TakeStoreTest, PruneRemovesLeftoversButNeverATake)
{
    const MinutesTake take = created();
    const MinutesTake unreadable = created();
    // A take whose manifest cannot be read must survive pruning, with all that its folder holds.
    writeFile(folderOf(unreadable) / "take.json", "not json");

    // The nested folder with a file in it makes prune delete a whole tree, since removing an empty
    // folder would not be enough.
    const auto leftoverFolder = [&](const std::string& name) {
        fs::create_directories(root() / name / "inner");
        writeFile(root() / name / "inner" / "segment-00000001.m4a", "audio");
        fs::permissions(root() / name, fs::perms(0700));
        return root() / name;
    };
    // Only a known prefix followed by a lowercase id marks a leftover. The next two are removed;
    // ".creating-abc" and the upper-case id do not match and stay.
    const fs::path creating = leftoverFolder(".creating-" + Uuid::random().lowercased());
    const fs::path confirmed = leftoverFolder(".confirmed-" + Uuid::random().lowercased());
    const fs::path notAnId = leftoverFolder(".creating-abc");
    const fs::path upperCase = leftoverFolder(".confirmed-" + Uuid::random().uppercased());

    const auto temporary = [&](const fs::path& folder, minutes age) {
        const fs::path file = folder / (".progress-" + Uuid::random().uppercased());
        writeFile(file, "{");
        // Ages are counted back from t0, the time on the store's clock, and not from the real
        // time.
        setModified(file, t0 - age);
        return file;
    };
    // The two ages lie on either side of one hour: at 59 minutes the file may belong to a write
    // still going on and stays, at 61 it goes.
    const fs::path fresh = temporary(folderOf(take), 59min);
    const fs::path stale = temporary(folderOf(take), 61min);
    // Old enough to be removed, but the manifest beside it is unreadable, so prune leaves that
    // folder alone.
    const fs::path staleBesideBadManifest = temporary(folderOf(unreadable), 61min);
    const fs::path linkedStale = temporary(folderOf(take), 61min);
    // The second link makes this file fail the rule of a single hard link, so it stays although it
    // is as old as the one removed.
    fs::create_hard_link(linkedStale, temp / "second-link");

    store.prune();

    EXPECT_FALSE(present(creating));
    EXPECT_FALSE(present(confirmed));
    EXPECT_TRUE(present(notAnId));
    EXPECT_TRUE(present(upperCase));
    EXPECT_TRUE(present(fresh));
    EXPECT_FALSE(present(stale));
    EXPECT_TRUE(present(staleBesideBadManifest));
    EXPECT_TRUE(present(linkedStale));
    // Removing the stale file must not harm the take around it, so the take is read back in full.
    EXPECT_EQ(store.recover(take.id).take, take);
    EXPECT_TRUE(present(folderOf(unreadable) / "take.json"));
}

} // namespace
} // namespace pellomar
