/*
 * Follows recordings through a real temporary folder: staged in a ".tmp-" folder, published as an
 * ".m4a" file under their id, read in chunks and discarded. Beside them lie ".unread" records,
 * written before publishing, offered by newestUnread() and removed by clearUnread(). Further tests
 * cover what an ended run leaves behind, which pruneOrphans() and recoverInterrupted() deal with,
 * and the refusal of links and of files or folders owned by others. Many checks look at the disk
 * as well as at the returned value, and those that change an owner run only as root.
 */
#include "stores/RecordingStore.h"

#include "platform/AudioProbeFixture.h"
#include "support/StoreTestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace pellomar {

// Reaches the store's hard-link switch, as a file system without hard links would.
struct RecordingStoreTestSeam {
    static void refuseHardLinks(RecordingStore& store) { store.refuseHardLinks_ = true; }
};

namespace {

using Kind = CallRecorderRecords::Failure::Kind;
using std::chrono::hours;

// The largest size that may still be published or read; one byte more is refused in both places.
constexpr std::int64_t limit = ToolsBridgePolicy::maxRecordingFileBytes;

// Gives each test its own folder, store and random id. Constructing the store makes no folder on
// disk; the first createStagedRecording() does, so tests that plant files in the store stage
// something first.
class RecordingStoreTest : public ::testing::Test {
protected:
    fs::path storeFolder() const { return temp / "Recordings"; }
    // Uses the policy's own file name, so files planted here are the ones the store looks up. The
    // first test spells the name out by hand to pin it down.
    fs::path published(const Uuid& id) const { return storeFolder() / ToolsBridgePolicy::recordingFileName(id); }

    // A staged recording whose file holds `bytes`.
    RecordingStore::StagedRecording stage(const Uuid& id, const std::string& bytes)
    {
        RecordingStore::StagedRecording staged = store.createStagedRecording(id);
        // Deliberately readable by others, so that the 0600 found after publishing has to come
        // from the store.
        writeFile(staged.fileURL, bytes, 0644);
        return staged;
    }

    ToolsBridgePolicy::RecordingChunkRequest chunkRequest(const Uuid& id, std::int64_t offset, int length) const
    {
        return {id, offset, length};
    }

    // Must stay above the store: members are initialised in the order of declaration, and the
    // store's path is built from this folder.
    TemporaryFolder temp{"recording-store"};
    RecordingStore store{temp / "Recordings"};
    Uuid id = Uuid::random();
};

TEST_F(RecordingStoreTest, StagesAndPublishesPrivatelyUnderTheLowerCaseId)
{
    const RecordingStore::StagedRecording staged = store.createStagedRecording(id);
    EXPECT_EQ(staged.id, id);
    EXPECT_EQ(staged.tempDirName, ".tmp-" + id.lowercased());
    EXPECT_EQ(staged.fileURL, storeFolder() / staged.tempDirName / "recording.m4a");
    EXPECT_EQ(modeOf(storeFolder()), 0700u);
    EXPECT_EQ(modeOf(storeFolder() / staged.tempDirName), 0700u);

    writeFile(staged.fileURL, "audio bytes", 0644);
    // Publishing returns the size of the file in bytes; "audio bytes" has 11.
    EXPECT_EQ(store.publishStagedRecording(staged, limit), 11);
    EXPECT_EQ(readFile(storeFolder() / (id.lowercased() + ".m4a")), "audio bytes");
    EXPECT_EQ(modeOf(published(id)), 0600u);
    // A publish by hard link gives the file two names for a moment. A count of 1 shows that the
    // staged name was taken away again.
    EXPECT_EQ(fs::hard_link_count(published(id)), 1u);
    EXPECT_FALSE(present(storeFolder() / staged.tempDirName));

    // A second staging of the same id while its folder exists is refused.
    store.createStagedRecording(id);
    EXPECT_EQ(failureOf([&] { store.createStagedRecording(id); }), storageUnavailable);
}

TEST_F(RecordingStoreTest, PublishingEnforcesSizeLimitsAndKeepsStagingOnFailure)
{
    // An empty failure means that the publish is expected to succeed.
    struct Case {
        std::uint64_t size;
        std::optional<Kind> failure;
    };
    // The limit itself is allowed and one byte above it is too large. An empty file is reported as
    // a failed write, not as a recording of zero bytes.
    const Case cases[] = {
        {static_cast<std::uint64_t>(limit), std::nullopt},
        {static_cast<std::uint64_t>(limit) + 1, Kind::recordingTooLarge},
        {0, Kind::writeFailed},
    };
    for (const Case& c : cases) {
        const Uuid caseID = Uuid::random();
        const RecordingStore::StagedRecording staged = store.createStagedRecording(caseID);
        // A sparse file has the full length without its data being written, which keeps a file at
        // the limit quick to make.
        writeSparseFile(staged.fileURL, c.size);
        if (c.failure) {
            EXPECT_EQ(failureOf([&] { store.publishStagedRecording(staged, limit); }), c.failure) << c.size;
            // After a refusal the audio must still be in its staging folder, because that is its
            // only copy.
            EXPECT_TRUE(present(staged.fileURL)) << c.size;
            EXPECT_FALSE(present(published(caseID))) << c.size;
        } else {
            EXPECT_EQ(store.publishStagedRecording(staged, limit), limit);
            EXPECT_EQ(fs::file_size(published(caseID)), c.size);
        }
    }
}

TEST_F(RecordingStoreTest, PublishingNeverReplacesAnExistingRecording)
{
    // The two ways of publishing are separate code paths, and each has to refuse a name that is
    // already taken.
    for (bool hardLinks : {true, false}) {
        // A store of its own on the same folder, so the switch does not reach the fixture's store.
        // Staging through one object and publishing through the other works because the staged
        // record and the disk carry what is needed.
        RecordingStore target(storeFolder());
        if (!hardLinks)
            RecordingStoreTestSeam::refuseHardLinks(target);
        const Uuid caseID = Uuid::random();
        const RecordingStore::StagedRecording staged = stage(caseID, "new");
        // Comes after stage(), which makes the store folder this file is written into.
        writeFile(published(caseID), "old");
        EXPECT_EQ(failureOf([&] { target.publishStagedRecording(staged, limit); }), storageUnavailable);
        EXPECT_EQ(readFile(published(caseID)), "old");
        EXPECT_EQ(readFile(staged.fileURL), "new") << "the staged recording is not lost";
    }
}

TEST_F(RecordingStoreTest, WithoutHardLinksPublishesByExclusiveRename)
{
    RecordingStoreTestSeam::refuseHardLinks(store);
    const RecordingStore::StagedRecording staged = stage(id, "kept");
    EXPECT_EQ(store.publishStagedRecording(staged, limit), 4);
    EXPECT_EQ(readFile(published(id)), "kept");
    EXPECT_EQ(modeOf(published(id)), 0600u);
    // A rename moves the file but leaves its folder behind, so the folder has to be removed as a
    // step of its own.
    EXPECT_FALSE(present(storeFolder() / staged.tempDirName));
}

TEST_F(RecordingStoreTest, PublishRefusesWhatIsNotThePrivateStagedFile)
{
    // The staged file is a link to a file elsewhere.
    const RecordingStore::StagedRecording linked = store.createStagedRecording(id);
    writeFile(temp / "elsewhere.m4a", "secret");
    fs::create_symlink(temp / "elsewhere.m4a", linked.fileURL);
    // Following the link would publish the contents of a file the store never staged.
    EXPECT_EQ(failureOf([&] { store.publishStagedRecording(linked, limit); }), storageUnavailable);

    // The file was never written.
    const RecordingStore::StagedRecording missing = store.createStagedRecording(Uuid::random());
    EXPECT_EQ(failureOf([&] { store.publishStagedRecording(missing, limit); }), storageUnavailable);

    // A staged record whose folder name was changed to reach a file outside the store.
    writeFile(temp / "recording.m4a", "outside");
    RecordingStore::StagedRecording escaped = store.createStagedRecording(Uuid::random());
    // With ".." the staged path becomes the store's parent folder plus "recording.m4a", which is
    // exactly the file written above. The folder name therefore has to be checked, not just joined
    // to the path.
    escaped.tempDirName = "..";
    EXPECT_EQ(failureOf([&] { store.publishStagedRecording(escaped, limit); }), storageUnavailable);
    EXPECT_FALSE(present(published(escaped.id)));
    EXPECT_EQ(readFile(temp / "recording.m4a"), "outside");
}

TEST_F(RecordingStoreTest, ReadsChunksAcrossTheEnd)
{
    const int chunk = ToolsBridgePolicy::maxRecordingChunkBytes;
    // One full chunk and 1000 bytes more, so that reading it takes two requests.
    std::string bytes(chunk + 1000, '\0');
    // Multiplying by 7 makes the bytes differ from their neighbours and repeat only after 256, so
    // data read from a slightly wrong offset does not match.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    store.publishStagedRecording(stage(id, bytes), limit);
    const auto size = static_cast<std::int64_t>(bytes.size());

    struct Case {
        std::int64_t offset;
        std::size_t count;
        bool eof;
    };
    // The first request is filled and is not the end; the second asks for a full chunk, gets the
    // 1000 bytes left and reports the end. Starting at or beyond the end is no error: it gives no
    // data, with eof set.
    const Case cases[] = {{0, static_cast<std::size_t>(chunk), false}, {chunk, 1000, true}, {size, 0, true}, {size + 5, 0, true}};
    for (const Case& c : cases) {
        const CallRecorderRecords::Chunk read = store.readChunk(chunkRequest(id, c.offset, chunk));
        EXPECT_EQ(read.data.size(), c.count) << c.offset;
        // The requested offset comes back unchanged, even when it lies 5 bytes past the end.
        EXPECT_EQ(read.offset, c.offset);
        EXPECT_EQ(read.totalBytes, size);
        EXPECT_EQ(read.eof, c.eof) << c.offset;
        if (c.count > 0) {
            EXPECT_EQ(std::string(read.data.begin(), read.data.end()),
                      bytes.substr(static_cast<std::size_t>(c.offset), c.count));
        }
    }

    const Uuid huge = Uuid::random();
    // Written straight under the published name, since publishing would refuse this size. Reading
    // checks the size of the whole file, so even a request for 10 bytes fails.
    writeSparseFile(published(huge), static_cast<std::uint64_t>(limit) + 1);
    EXPECT_EQ(failureOf([&] { store.readChunk(chunkRequest(huge, 0, 10)); }), Kind::recordingTooLarge);
    EXPECT_EQ(failureOf([&] { store.readChunk(chunkRequest(Uuid::random(), 0, 10)); }), recordingNotFound);
}

TEST_F(RecordingStoreTest, LinksAndForeignFilesUnderAPublishedNameAreNotFound)
{
    store.createStagedRecording(Uuid::random()); // makes the store folder
    writeFile(temp / "target.m4a", "not a recording");
    // The name is a valid one and its target can be read; being a link is what makes it
    // unacceptable.
    fs::create_symlink(temp / "target.m4a", published(id));
    EXPECT_EQ(failureOf([&] { store.readChunk(chunkRequest(id, 0, 10)); }), recordingNotFound);
    EXPECT_EQ(failureOf([&] { store.discard(id); }), recordingNotFound);
    // Discarding must remove neither the link nor, as the next check shows, the file it leads to.
    EXPECT_TRUE(present(published(id)));
    EXPECT_EQ(readFile(temp / "target.m4a"), "not a recording");

    // The skip leaves the test here, after the link checks above have already run.
    if (!runningAsRoot())
        GTEST_SKIP() << "changing a file's owner needs root";
    const Uuid theirs = Uuid::random();
    writeFile(published(theirs), "theirs");
    // Root can open this file whatever its mode, so the refusals below have to come from a check
    // of the owner and not from the system denying access.
    ASSERT_EQ(::chown(published(theirs).c_str(), foreignUser, foreignUser), 0);
    EXPECT_EQ(failureOf([&] { store.readChunk(chunkRequest(theirs, 0, 10)); }), recordingNotFound);
    EXPECT_EQ(failureOf([&] { store.discard(theirs); }), recordingNotFound);
    EXPECT_TRUE(present(published(theirs)));
}

TEST_F(RecordingStoreTest, DiscardDeletesAPublishedRecording)
{
    store.publishStagedRecording(stage(id, "bytes"), limit);
    store.discard(id);
    EXPECT_FALSE(present(published(id)));
    // A second discard reports that nothing was there instead of passing silently.
    EXPECT_EQ(failureOf([&] { store.discard(id); }), recordingNotFound);
}

// No plain recording was ever made, so neither was the store's folder: a discard finds no such recording, and the
// folder is not made for it. A dangling link in its place is still refused as the folder.
TEST_F(RecordingStoreTest, DiscardWhereTheFolderWasNeverMadeFindsNoRecording)
{
    const RecordingStore unmade(temp / "never-made");
    EXPECT_EQ(failureOf([&] { unmade.discard(id); }), recordingNotFound);
    EXPECT_FALSE(present(temp / "never-made"));
    // Here the parent folder is missing as well, which has to give the same answer as a missing
    // store folder.
    const RecordingStore noParent(temp / "no-parent" / "Recordings");
    EXPECT_EQ(failureOf([&] { noParent.discard(id); }), recordingNotFound);

    // The target does not exist, so a check that follows the link would see nothing and take the
    // folder for one that was never made.
    fs::create_directory_symlink(temp / "nowhere", temp / "dangling");
    EXPECT_EQ(failureOf([&] { RecordingStore(temp / "dangling").discard(id); }), storageUnavailable);
}

TEST_F(RecordingStoreTest, AStoreFolderThatIsALinkOrSomeoneElsesRefusesEverything)
{
    // Hides the fixture's published() helper inside this test, so the paths below are built with
    // recordingFileName().
    const Uuid published = Uuid::random();
    {
        RecordingStore real(temp / "real");
        // The lambda is called on the spot: it stages, writes the audio and hands the staged
        // record to the publish.
        real.publishStagedRecording([&] {
            auto staged = real.createStagedRecording(published);
            writeFile(staged.fileURL, "audio");
            return staged;
        }(), limit);
    }
    // Tries the store's operations on a folder it must not use. The first four have to fail with
    // storageUnavailable; the two clean-up calls have to return quietly and leave the folder's
    // contents alone.
    const auto expectRefused = [&](const RecordingStore& refused, const char* what) {
        EXPECT_EQ(failureOf([&] { refused.createStagedRecording(Uuid::random()); }), storageUnavailable) << what;
        // Put together by hand, because a store that refuses its folder cannot stage one. The
        // folder name is correct for the id, so the name is not the reason for the refusal.
        const RecordingStore::StagedRecording staged{published, ".tmp-" + published.lowercased(), {}};
        EXPECT_EQ(failureOf([&] { refused.publishStagedRecording(staged, limit); }), storageUnavailable) << what;
        EXPECT_EQ(failureOf([&] { refused.readChunk({published, 0, 5}); }), storageUnavailable) << what;
        EXPECT_EQ(failureOf([&] { refused.discard(published); }), storageUnavailable) << what;
        refused.pruneOrphans(std::nullopt); // does nothing, never throws
        refused.cleanupStaging(staged);
    };

    fs::create_directory_symlink(temp / "real", temp / "link");
    expectRefused(RecordingStore(temp / "link"), "link");
    // The refused discard and prune must not have reached the recording through the link.
    EXPECT_TRUE(present(temp / "real" / ToolsBridgePolicy::recordingFileName(published)));

    if (!runningAsRoot())
        GTEST_SKIP() << "changing a folder's owner needs root";
    // Only the folder changes hands; the recording inside keeps its owner, so the folder's owner
    // alone decides.
    ASSERT_EQ(::chown((temp / "real").c_str(), foreignUser, foreignUser), 0);
    expectRefused(RecordingStore(temp / "real"), "foreign owner");
    EXPECT_TRUE(present(temp / "real" / ToolsBridgePolicy::recordingFileName(published)));
}

TEST_F(RecordingStoreTest, StandardLocationIsBuiltPrivatelyAndRefusesAPlantedLink)
{
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv(), which may invalidate the pointer that getenv() returned.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    // The environment belongs to the whole process, so the old value must come back even when the
    // test ends early. The flag tells a variable that was unset from one that was set but empty.
    struct Restore {
        std::string value;
        bool had;
        ~Restore() { had ? ::setenv("XDG_DATA_HOME", value.c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    } restore{saved, previous != nullptr};

    const std::string applicationID = "app.pellomar.mac.StoreTest";
    // The variable has to be set before this call, as the location is derived from it.
    const RecordingStore standard = RecordingStore::standard(applicationID);
    const RecordingStore::StagedRecording staged = standard.createStagedRecording(id);
    const fs::path app = temp / "data" / applicationID;
    EXPECT_EQ(staged.fileURL, app / "Recordings" / staged.tempDirName / "recording.m4a");
    // The application folder is made private too, not just the store folder inside it.
    EXPECT_EQ(modeOf(app), 0700u);
    EXPECT_EQ(modeOf(app / "Recordings"), 0700u);

    // Someone swaps the application folder for a link to a folder of their choosing.
    fs::rename(app, temp / "moved");
    // The link leads to the very folder that was there before, with the same owner, modes and
    // contents. Only noticing the link itself can lead to a refusal.
    fs::create_directory_symlink(temp / "moved", app);
    EXPECT_EQ(failureOf([&] { standard.createStagedRecording(Uuid::random()); }), storageUnavailable);
    EXPECT_EQ(failureOf([&] { standard.readChunk({id, 0, 1}); }), storageUnavailable);
}

TEST_F(RecordingStoreTest, PruneRemovesOnlyStaleStagingOfTheUser)
{
    const auto now = std::chrono::system_clock::now();
    // In this test an age of 25 hours counts as stale and an age of one hour as recent.
    const auto old = now - hours(25);
    store.createStagedRecording(Uuid::random()); // makes the store folder

    // The folder's time is set last, because creating a file in a folder updates the folder's own
    // modification time.
    const auto stagedFolder = [&](const Uuid& folderID, std::chrono::system_clock::time_point fileTime,
                                  std::chrono::system_clock::time_point folderTime) {
        const fs::path folder = storeFolder() / (".tmp-" + folderID.lowercased());
        fs::create_directory(folder);
        writeFile(folder / "recording.m4a", "audio");
        setModified(folder / "recording.m4a", fileTime);
        setModified(folder, folderTime);
        return folder;
    };
    const fs::path stale = stagedFolder(Uuid::random(), old, old);
    // An old folder with a recent file: writing to an existing file does not touch the folder's
    // time, so the file's time must be looked at as well.
    const fs::path recentFile = stagedFolder(Uuid::random(), now - hours(1), old);
    const Uuid preservedID = Uuid::random();
    const fs::path preserved = stagedFolder(preservedID, old, old);
    const fs::path crowded = stagedFolder(Uuid::random(), old, old);
    writeFile(crowded / "notes.txt", "other");
    // Adding notes.txt has just renewed the folder's time, so it is set back once more.
    setModified(crowded, old);
    const fs::path staleFile = storeFolder() / ".tmp-stray";
    // A plain file with the staging prefix, where a folder would be expected. It is removed when
    // stale.
    writeFile(staleFile, "x");
    setModified(staleFile, old);
    // Published recordings do not go by age: this one is as old as the stale folders and has to
    // stay.
    const fs::path publishedOld = storeFolder() / ToolsBridgePolicy::recordingFileName(Uuid::random());
    writeFile(publishedOld, "kept");
    setModified(publishedOld, old);
    const fs::path link = storeFolder() / ".tmp-link";
    fs::create_directory_symlink(stale, link);
    setModified(link, old);

    store.pruneOrphans(preservedID);

    EXPECT_FALSE(present(stale));
    EXPECT_TRUE(present(recentFile / "recording.m4a"));
    EXPECT_TRUE(present(preserved / "recording.m4a"));
    // The stale recording goes, but a folder holding a file the store does not know is left with
    // that file in it.
    EXPECT_FALSE(present(crowded / "recording.m4a"));
    EXPECT_TRUE(present(crowded / "notes.txt"));
    EXPECT_FALSE(present(staleFile));
    EXPECT_TRUE(present(publishedOld));
    // The folder it points to was removed above, so the link now dangles; present() has to look at
    // the link itself.
    EXPECT_TRUE(present(link));

    if (!runningAsRoot())
        return;
    const fs::path theirs = stagedFolder(Uuid::random(), old, old);
    ASSERT_EQ(::chown(theirs.c_str(), foreignUser, foreignUser), 0);
    setModified(theirs, old);
    // No id is spared this time, so the foreign owner is what keeps the old folder in place.
    store.pruneOrphans(std::nullopt);
    EXPECT_TRUE(present(theirs / "recording.m4a"));
}

// What the page has not been told of stays beside the recording, in a private file, until the page reads or
// discards it; the newest of those is what a launch offers.
TEST_F(RecordingStoreTest, KeepsTheRecordsOfUnreadRecordingsAndOffersTheNewest)
{
    const auto made = std::chrono::system_clock::now();
    // Sets no byteSize, so the size in the offered record has to come from somewhere else, as
    // checked below.
    const auto record = [&](const Uuid& recording, std::chrono::hours age, bool interrupted) {
        CallRecorderRecords::CompletedRecording done;
        done.id = recording;
        done.mode = ToolsBridgePolicy::RecordingMode::callAudio;
        done.durationSeconds = 61.25;
        done.createdAt = made - age;
        done.interrupted = interrupted;
        if (interrupted)
            done.interruptionReason = "App closed.";
        return done;
    };
    const Uuid older = Uuid::random(), newer = id;
    // The audio here is plain text, so the durations offered below cannot have been measured from
    // the files and must come from the records.
    for (const auto& done : {record(older, hours(2), false), record(newer, hours(1), true)}) {
        const RecordingStore::StagedRecording staged = stage(done.id, "audio of " + done.id.lowercased());
        store.noteUnread(done); // before publishing, as the recorder does
        store.publishStagedRecording(staged, limit);
    }
    const fs::path kept = storeFolder() / (newer.lowercased() + ".unread");
    EXPECT_EQ(modeOf(kept), 0600u);
    EXPECT_EQ(fs::hard_link_count(kept), 1u);

    std::optional<CallRecorderRecords::CompletedRecording> offered = store.newestUnread();
    ASSERT_TRUE(offered);
    CallRecorderRecords::CompletedRecording expected = record(newer, hours(1), true);
    // The size is taken from the published file when the record is offered.
    expected.byteSize = static_cast<std::int64_t>(fs::file_size(published(newer)));
    EXPECT_EQ(offered->dictionary(), expected.dictionary());
    // Compared separately with a small tolerance, since a stored time need not come back to the
    // last tick.
    EXPECT_LT(std::chrono::abs(offered->createdAt - expected.createdAt), std::chrono::microseconds(2));
    EXPECT_EQ(store.newestUnread()->id, newer) << "offered until the page has it";

    store.clearUnread(newer);
    EXPECT_FALSE(present(kept));
    ASSERT_TRUE(store.newestUnread());
    // Once the newest record is cleared, the next older one takes its place.
    EXPECT_EQ(store.newestUnread()->id, older);
    EXPECT_FALSE(store.newestUnread()->interrupted);
    store.clearUnread(older);
    store.clearUnread(older); // nothing left to clear
    EXPECT_EQ(store.newestUnread(), std::nullopt);

    // A link planted under a record's name is replaced, never written through.
    const fs::path outside = temp / "outside.txt";
    writeFile(outside, "not ours");
    const Uuid planted = Uuid::random();
    fs::create_symlink(outside, storeFolder() / (planted.lowercased() + ".unread"));
    store.noteUnread(record(planted, hours(0), false));
    EXPECT_EQ(readFile(outside), "not ours");
    EXPECT_FALSE(fs::is_symlink(storeFolder() / (planted.lowercased() + ".unread")));
}

// A record whose recording is gone goes, unless a staging folder may still publish it; a record that cannot be
// read (not JSON, readable by others, a link) gives the recording the record a recovered one gets.
TEST_F(RecordingStoreTest, RecordsWithoutTheirRecordingGoAndUnreadableOnesFallBackToTheFile)
{
    CallRecorderRecords::CompletedRecording done;
    // Reuses one record and returns a copy, so records already handed out do not change with the
    // next call.
    const auto recordFor = [&](const Uuid& recording) {
        done.id = recording;
        done.durationSeconds = 3;
        done.createdAt = std::chrono::system_clock::now();
        return done;
    };
    const Uuid discarded = Uuid::random(), staging = Uuid::random();
    store.createStagedRecording(staging);
    store.noteUnread(recordFor(discarded));
    store.noteUnread(recordFor(staging));
    // Neither id has a published recording, so there is nothing to offer. The two records are then
    // treated differently: one has a staging folder and the other has not.
    EXPECT_EQ(store.newestUnread(), std::nullopt);
    EXPECT_FALSE(present(storeFolder() / (discarded.lowercased() + ".unread")));
    EXPECT_TRUE(present(storeFolder() / (staging.lowercased() + ".unread"))) << "its recording may still come";

    // The damage is done after publishing, so the recording itself is sound and just its record is
    // spoiled.
    struct Case {
        const char* name;
        std::function<void(const fs::path& record)> spoil;
    };
    const Case cases[] = {
        {"not JSON", [](const fs::path& record) { writeFile(record, "{\"mode\": "); }},
        {"readable by others", [](const fs::path& record) { ASSERT_EQ(::chmod(record.c_str(), 0644), 0); }},
        {"a link", [&](const fs::path& record) {
             // The link leads to a copy of the same record, so its contents remain valid JSON and
             // the link is the fault being tested.
             writeFile(temp / "elsewhere.json", readFile(record));
             fs::remove(record);
             fs::create_symlink(temp / "elsewhere.json", record);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid recording = Uuid::random();
        const RecordingStore::StagedRecording staged = store.createStagedRecording(recording);
        // Real audio of 2 seconds, while the record claims 3. An offered duration of 2.0 therefore
        // proves that the file was measured and the spoiled record ignored.
        audiofixture::writeAacFile(staged.fileURL, {.frames = 2 * audiofixture::sampleRate});
        store.noteUnread(recordFor(recording));
        store.publishStagedRecording(staged, limit);
        c.spoil(storeFolder() / (recording.lowercased() + ".unread"));

        const std::optional<CallRecorderRecords::CompletedRecording> offered = store.newestUnread();
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->id, recording);
        EXPECT_NEAR(offered->durationSeconds, 2.0, 0.01) << "the audio the file holds";
        EXPECT_EQ(offered->byteSize, static_cast<std::int64_t>(fs::file_size(published(recording))));
        EXPECT_TRUE(offered->interrupted);
        EXPECT_EQ(offered->interruptionReason, "App closed.");
        // Leaves nothing on offer, so the next case cannot be answered with this recording.
        store.clearUnread(recording);
    }
}

// A staged recording left beside its published name: its publish ended after the link (the staged name goes, the
// record stays), or another file holds the name (both stay as they are, for a later launch).
TEST_F(RecordingStoreTest, RecoveryFinishesAPublishCutShortAndKeepsWhatItCannotPublish)
{
    struct Case {
        const char* name;
        bool linked;       // the staged file is the published one; else another recording holds the name
        bool recordKept;   // its run wrote its record before publishing
    };
    const Case cases[] = {{"linked, with its record", true, true},
                          {"linked, its record never written", true, false},
                          {"another file under its name", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid recording = Uuid::random();
        RecordingStore::StagedRecording staged = store.createStagedRecording(recording);
        audiofixture::writeAacFile(staged.fileURL, {.frames = 2 * audiofixture::sampleRate});
        CallRecorderRecords::CompletedRecording done;
        done.id = recording;
        done.durationSeconds = 2;
        done.createdAt = std::chrono::system_clock::now();
        const fs::path record = storeFolder() / (recording.lowercased() + ".unread");
        if (c.recordKept)
            store.noteUnread(done);
        if (c.linked) {
            store.publishStagedRecording(staged, limit);
            // Publishing removed the staging folder, so it is made again and the published file
            // linked back into it. The disk then looks as if the run had ended after the link and
            // before the staged name was removed.
            staged = store.createStagedRecording(recording);
            fs::create_hard_link(published(recording), staged.fileURL);
        } else {
            // Three seconds of audio against the two staged, so the files differ. It is made
            // private below so that it passes as an ordinary published recording.
            audiofixture::writeAacFile(published(recording), {.frames = 3 * audiofixture::sampleRate});
            ::chmod(published(recording).c_str(), 0600);
        }
        // Taken before recovery runs, as the state that recovery must leave unchanged.
        const std::string publishedBytes = readFile(published(recording));
        const std::string recordBytes = c.recordKept ? readFile(record) : std::string();

        // Recovery runs twice to show that it settles: a linked case yields one recording at the
        // first launch and none at the second, and the case with another file yields none at
        // either.
        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE(launch);
            const std::vector<CallRecorderRecords::CompletedRecording> recovered = store.recoverInterrupted(std::nullopt);
            EXPECT_EQ(recovered.size(), c.linked && launch == 0 ? 1u : 0u);
            EXPECT_EQ(present(storeFolder() / staged.tempDirName), !c.linked);
            EXPECT_EQ(readFile(published(recording)), publishedBytes);
            // Where no record was written, recovery has to make one; otherwise the finished
            // recording would never be offered.
            ASSERT_TRUE(present(record)) << "the recording stays offered";
            if (c.recordKept) {
                EXPECT_EQ(readFile(record), recordBytes) << "the record its run wrote";
            }
            const std::optional<CallRecorderRecords::CompletedRecording> offered = store.newestUnread();
            ASSERT_TRUE(offered);
            EXPECT_EQ(offered->id, recording);
            // A record made by recovery is marked as interrupted, while one written by the run
            // itself keeps its own state.
            EXPECT_EQ(offered->interrupted, !c.recordKept);
        }
        // Removes what this case left, including the staging folder that is kept when another file
        // holds the name, so the next case starts without it.
        store.clearUnread(recording);
        store.discard(recording);
        store.cleanupStaging(staged);
    }
}

TEST_F(RecordingStoreTest, CleanupRemovesStagingAndNeverFails)
{
    const RecordingStore::StagedRecording staged = stage(id, "partial");
    store.cleanupStaging(staged);
    EXPECT_FALSE(present(storeFolder() / staged.tempDirName));
    store.cleanupStaging(staged); // already gone
    // The store folder itself does not exist here, and cleaning up must still return without an
    // error.
    RecordingStore(temp / "missing").cleanupStaging(staged);
}

} // namespace
} // namespace pellomar
