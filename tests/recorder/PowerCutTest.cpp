// A power cut while recording, and one right after a clean stop: the recordings folder is on an ext4 file system
// of its own, on a loop device over an image file, and two recorder tools record on it at once, a plain call
// recording and a Minutes take. What the disk holds at a moment is the image file as it is then: the loop device
// writes into it only what the file system has written to its disk, while what the file system still holds in
// its own cache (the files' dirty pages, the metadata of a transaction not yet committed) is not in it. A copy of
// the image, mounted (which replays its journal, as a boot does) and opened as the next launch opens it, is what
// the user has after the power came back.

#include "recorder/CallRecorderFixture.h"
#include "recorder/RecordTool.h"
#include "support/AudioCheck.h"
#include "support/LoopDisk.h"
#include "support/StoreTestFiles.h"

#include "base/Json.h"
#include "platform/AudioProbe.h"
#include "platform/AudioFileRecovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pellomar {
namespace {

using namespace recordertest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One recorder tool recording on the file system under test, its lines read from a file of the test's.
class RecorderTool {
public:
    RecorderTool(const fs::path& data, const fs::path& output, std::vector<std::string> options) : output_(output)
    {
        std::vector<std::string> args = {"--mode", "callAudio", "--mic", "tone", "--system", "tone",
                                         "--data", data.string()};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = startRecordTool(std::move(args), output);
    }

    ~RecorderTool()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    RecorderTool(const RecorderTool&) = delete;
    RecorderTool& operator=(const RecorderTool&) = delete;

    // The first line of that event, waiting at most `limit`.
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit) const
    {
        const auto deadline = Clock::now() + limit;
        do {
            std::istringstream lines(readFile(output_));
            for (std::string line; std::getline(lines, line);) {
                const auto parsed = json::parse(line, 1 << 16);
                if (parsed && parsed.value->value("event", "") == name)
                    return parsed.value;
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

    void interrupt() const { ::kill(pid_, SIGINT); }

    bool exited(std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

class PowerCutTest : public RecorderFixture {
protected:
    void TearDown() override
    {
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            unmountLoop(*it);
    }

    // Mounts an image on a loop device of its own; false, with the reason in `why`, when this machine cannot.
    bool mountImage(const fs::path& image, const fs::path& at, std::string& why, const std::string& options = "loop")
    {
        if (!mountLoop(image, at, options)) {
            why = "cannot mount the image on a loop device here";
            return false;
        }
        mounted.push_back(at);
        return true;
    }

    // What the next launch finds on a copy of the disk: its file system mounted, then the recorder's launch pass
    // over its recordings and takes.
    struct Relaunch {
        std::optional<CallRecorder::CompletedRecording> latest;
        std::vector<MinutesSavedTake> takes;
        fs::path data;
    };
    Relaunch relaunchOn(const fs::path& image, const std::string& name)
    {
        Relaunch found;
        std::string why;
        const fs::path at = temp / (name + "-mounted");
        EXPECT_TRUE(mountImage(image, at, why)) << why;
        found.data = at / "data";
        recordings = found.data / "Recordings";
        takes = std::make_shared<const MinutesRecordingStore>(
            MinutesRecordingStore::Options{.root = found.data / MinutesRecordingStore::folderName});
        make();
        run(recorder->pruneOnLaunch());
        found.latest = run(recorder->status()).latestRecording;
        found.takes = takes->listExcluding();
        recorder.reset();
        return found;
    }

    // An ext4 file system of the test's own, its image at diskImage, mounted at the path returned; none, with the
    // reason in `why`, when this machine cannot.
    std::optional<fs::path> ext4Disk(std::string& why)
    {
        if (::geteuid() != 0) {
            why = "a loop-mounted file system takes root";
            return std::nullopt;
        }
        if (!makeExt4Image(diskImage, 48 << 20)) {
            why = "mkfs.ext4 cannot make a file system here";
            return std::nullopt;
        }
        const fs::path disk = temp / "disk";
        if (!mountImage(diskImage, disk, why))
            return std::nullopt;
        return disk;
    }

    const fs::path diskImage = temp / "disk.img";
    std::vector<fs::path> mounted;
};

TEST_F(PowerCutTest, WhatWasWrittenAMomentBeforeThePowerWentIsKept)
{
    std::string why;
    const std::optional<fs::path> disk = ext4Disk(why);
    if (!disk)
        GTEST_SKIP() << why;
    const fs::path& image = diskImage;
    const fs::path data = *disk / "data";

    RecorderTool plain(data, temp / "plain.txt", {});
    RecorderTool take(data, temp / "take.txt", {"--minutes", "PRJ-7"});
    const std::optional<Json> plainStarted = plain.event("started", 30s);
    const auto plainSince = Clock::now();
    const std::optional<Json> takeStarted = take.event("started", 30s);
    const auto takeSince = Clock::now();
    ASSERT_TRUE(plainStarted && takeStarted) << readFile(temp / "plain.txt") << readFile(temp / "take.txt");
    const std::string plainID = (*plainStarted)["status"].value("activeRecordingId", "");
    const std::string takeID = (*takeStarted)["status"].value("activeRecordingId", "");

    // The power goes twenty seconds in: sooner than the system writes back dirty pages by itself.
    std::this_thread::sleep_for(20s - (Clock::now() - takeSince));
    const auto cutAt = Clock::now();
    ASSERT_TRUE(copyImage(image, temp / "cut.img"));
    const double plainCut = std::chrono::duration<double>(cutAt - plainSince).count();
    const double takeCut = std::chrono::duration<double>(cutAt - takeSince).count();

    // Both stop cleanly, and the power goes right after.
    plain.interrupt();
    take.interrupt();
    const std::optional<Json> plainFinished = plain.event("finished", 30s);
    const std::optional<Json> takeFinished = take.event("finished", 30s);
    ASSERT_TRUE(plainFinished && takeFinished) << readFile(temp / "plain.txt") << readFile(temp / "take.txt");
    ASSERT_TRUE(copyImage(image, temp / "stopped.img"));
    EXPECT_TRUE(plain.exited(30s));
    EXPECT_TRUE(take.exited(30s));

    {
        SCOPED_TRACE("the power cut while both recorded");
        const Relaunch found = relaunchOn(temp / "cut.img", "cut");
        const fs::path published = found.data / "Recordings" / (plainID + ".m4a");
        EXPECT_GE(AudioProbe::system()->playableDuration(published), plainCut - 4) << "cut " << plainCut << " s in";
        EXPECT_TRUE(found.latest) << "the plain recording is offered to the page";
        if (found.latest) {
            EXPECT_EQ(found.latest->id.lowercased(), plainID);
            EXPECT_EQ(found.latest->interruptionReason, CallRecorder::appClosed);
            EXPECT_GE(found.latest->durationSeconds, plainCut - 4);
        }
        EXPECT_EQ(found.takes.size(), 1u) << "the take is listed to be sent";
        for (const MinutesSavedTake& listed : found.takes) {
            EXPECT_EQ(listed.take.localId(), takeID);
            EXPECT_TRUE(listed.playable());
            EXPECT_GE(listed.duration(), takeCut - 4) << "cut " << takeCut << " s in";
        }
    }
    {
        SCOPED_TRACE("the power cut right after a clean stop");
        const Relaunch found = relaunchOn(temp / "stopped.img", "stopped");
        // Published whole, with the record the page had at the stop; the take's part whole too.
        const fs::path published = found.data / "Recordings" / (plainID + ".m4a");
        const std::string kept = readFile(published);
        EXPECT_TRUE(kept == readFile(data / "Recordings" / (plainID + ".m4a")))
            << "the published recording holds " << kept.size() << " bytes";
        EXPECT_TRUE(found.latest);
        if (found.latest) {
            EXPECT_EQ(found.latest->dictionary(), (*plainFinished)["recording"]);
            EXPECT_GE(found.latest->durationSeconds, plainCut);
        }
        const fs::path part = fs::path(takeID) / "segment-00000001.m4a";
        const std::string partKept = readFile(found.data / MinutesRecordingStore::folderName / part);
        EXPECT_TRUE(partKept == readFile(data / MinutesRecordingStore::folderName / part))
            << "the part holds " << partKept.size() << " bytes";
        EXPECT_EQ(found.takes.size(), 1u);
        for (const MinutesSavedTake& listed : found.takes) {
            EXPECT_EQ(listed.segments.size(), 1u);
            EXPECT_NEAR(listed.duration(), (*takeFinished)["take"].value("durationSeconds", 0.0), 1e-6);
            EXPECT_GE(listed.duration(), takeCut);
        }
    }
}

// A Stop while the disk stalls (the file system frozen: every write waits) answers once the disk is back, with the
// length of the audio the file holds, whatever the stall added to the time its close took.
TEST_F(PowerCutTest, AStopOnAStalledDiskReportsTheAudioTheFileHolds)
{
    std::string why;
    const std::optional<fs::path> disk = ext4Disk(why);
    if (!disk)
        GTEST_SKIP() << why;
    const fs::path data = *disk / "data";

    RecorderTool plain(data, temp / "plain.txt", {});
    RecorderTool take(data, temp / "take.txt", {"--minutes", "PRJ-7"});
    const std::optional<Json> plainStarted = plain.event("started", 30s);
    const std::optional<Json> takeStarted = take.event("started", 30s);
    ASSERT_TRUE(plainStarted && takeStarted) << readFile(temp / "plain.txt") << readFile(temp / "take.txt");
    const std::string plainID = (*plainStarted)["status"].value("activeRecordingId", "");
    const std::string takeID = (*takeStarted)["status"].value("activeRecordingId", "");
    std::this_thread::sleep_for(4s);

    std::optional<Json> plainFinished, takeFinished;
    Clock::duration answeredAfterThaw{};
    {
        FrozenFileSystem frozen(*disk);
        if (!frozen.frozen())
            GTEST_SKIP() << "fsfreeze cannot freeze the file system here";
        std::this_thread::sleep_for(1s);
        plain.interrupt();
        take.interrupt();
        // The stall goes on well past the Stop: the close waits for the disk all that time.
        std::this_thread::sleep_for(6s);
        frozen.thaw();
        const auto thawed = Clock::now();
        plainFinished = plain.event("finished", 60s);
        takeFinished = take.event("finished", 60s);
        answeredAfterThaw = Clock::now() - thawed;
    }
    ASSERT_TRUE(plainFinished && takeFinished) << readFile(temp / "plain.txt") << readFile(temp / "take.txt");
    EXPECT_TRUE(plain.exited(30s));
    EXPECT_TRUE(take.exited(30s));

    const double plainReported = (*plainFinished)["recording"].value("durationSeconds", 0.0);
    const double plainFile = audiocheck::probeRecordingFormat(data / "Recordings" / (plainID + ".m4a"));
    double takeFile = 0;
    for (const auto& part : fs::directory_iterator(data / MinutesRecordingStore::folderName / takeID)) {
        if (part.path().extension() == ".m4a")
            takeFile += audiocheck::probeRecordingFormat(part.path());
    }
    const double takeReported = (*takeFinished)["take"].value("durationSeconds", 0.0);
    std::cout << "stop on a frozen disk: recording reported " << plainReported << " s, its file " << plainFile
              << " s; take reported " << takeReported << " s, its parts " << takeFile << " s; answered "
              << std::chrono::duration<double>(answeredAfterThaw).count() << " s after the thaw\n";
    EXPECT_GT(plainFile, 4.0);
    EXPECT_NEAR(plainReported, plainFile, 1.0);
    EXPECT_GT(takeFile, 4.0);
    EXPECT_NEAR(takeReported, takeFile, 1.0);
    // The next launch offers the recording with the length its stop reported.
    recordings = data / "Recordings";
    takes = std::make_shared<const MinutesRecordingStore>(
        MinutesRecordingStore::Options{.root = data / MinutesRecordingStore::folderName});
    make();
    run(recorder->pruneOnLaunch());
    const std::optional<CallRecorder::CompletedRecording> offered = run(recorder->status()).latestRecording;
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->dictionary(), (*plainFinished)["recording"]);
    recorder.reset();
}

// What the page or the upload removes stays removed after a power cut a second later, on file systems that keep an
// unflushed removal out of the disk for far longer than that (ext4's journal commits within seconds by itself).
TEST_F(PowerCutTest, RemovalsHoldAfterAPowerCutASecondLater)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a loop-mounted file system takes root";
    struct FileSystem {
        const char* type;
        std::uintmax_t bytes;
        const char* copyOptions; // an xfs copy carries the original's uuid
    };
    const FileSystem fileSystems[] = {{"xfs", 320u << 20, "loop,nouuid"}, {"btrfs", 256u << 20, "loop"}};
    int tried = 0;
    for (const FileSystem& system : fileSystems) {
        SCOPED_TRACE(system.type);
        const std::string type = system.type;
        const fs::path image = temp / (type + ".img");
        std::string why;
        const fs::path disk = temp / type;
        if (!makeImage(image, system.bytes, type) || !mountImage(image, disk, why)) {
            std::cout << "no " << type << " file system here: " << why << "\n";
            continue;
        }
        ++tried;
        const fs::path data = disk / "data";
        fs::create_directories(data);
        recordings = data / "Recordings";
        takes = std::make_shared<const MinutesRecordingStore>(
            MinutesRecordingStore::Options{.root = data / MinutesRecordingStore::folderName});
        make();
        const auto record = [&] {
            const Uuid id = *run(recorder->start(Mode::microphone)).activeRecordingID;
            microphone->line->deliver(48'000);
            run(recorder->stop());
            return id;
        };
        const auto recordTake = [&] {
            const MinutesTake take = newTake();
            run(recorder->start(Mode::microphone, take));
            microphone->line->deliver(48'000);
            run(recorder->stopMinutes(take.id));
            return take.id;
        };
        const Uuid discarded = record(), read = record(), sent = recordTake(), dropped = recordTake();
        ASSERT_TRUE(runsQuietly("sync -f '" + disk.string() + "'")); // all of it on the disk before the removals

        struct Removal {
            const char* what;
            std::function<void()> remove;
            std::function<bool(const fs::path& data, const std::vector<Uuid>& listed)> held;
        };
        const auto present = [](const fs::path& file) { return fs::exists(fs::symlink_status(file)); };
        const auto listedTake = [](const std::vector<Uuid>& listed, const Uuid& id) {
            return std::find(listed.begin(), listed.end(), id) != listed.end();
        };
        const std::vector<Removal> removals = {
            {"the discarded recording and its record",
             [&] { run(recorder->discard(discarded)); },
             [&](const fs::path& at, const std::vector<Uuid>&) {
                 return !present(at / "Recordings" / ToolsBridgePolicy::recordingFileName(discarded))
                     && !present(at / "Recordings" / (discarded.lowercased() + ".unread"));
             }},
            {"the record of the recording read to its end",
             [&] {
                 for (std::int64_t at = 0; !run(recorder->readChunk({read, at, 524'288})).eof;)
                     at += 524'288;
             },
             [&](const fs::path& at, const std::vector<Uuid>&) {
                 return !present(at / "Recordings" / (read.lowercased() + ".unread"))
                     && present(at / "Recordings" / ToolsBridgePolicy::recordingFileName(read));
             }},
            {"the sent take", [&] { takes->confirm(sent); },
             [&](const fs::path&, const std::vector<Uuid>& listed) { return !listedTake(listed, sent); }},
            {"the discarded take", [&] { takes->discard(dropped); },
             [&](const fs::path&, const std::vector<Uuid>& listed) { return !listedTake(listed, dropped); }},
        };
        for (std::size_t k = 0; k < removals.size(); ++k) {
            removals[k].remove();
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(copyImage(image, temp / (type + "-" + std::to_string(k) + ".img")));
        }
        recorder.reset();
        unmountLoop(disk);

        for (std::size_t k = 0; k < removals.size(); ++k) {
            SCOPED_TRACE(removals[k].what);
            const fs::path at = temp / (type + "-" + std::to_string(k));
            ASSERT_TRUE(mountImage(temp / (type + "-" + std::to_string(k) + ".img"), at, why, system.copyOptions))
                << why;
            std::vector<Uuid> listed;
            for (const MinutesSavedTake& saved :
                 MinutesRecordingStore(MinutesRecordingStore::Options{.root = at / "data" / MinutesRecordingStore::folderName})
                     .listExcluding())
                listed.push_back(saved.take.id);
            std::vector<bool> held;
            std::cout << type << ", power cut a second after removing " << removals[k].what << ":";
            for (std::size_t j = 0; j < removals.size(); ++j) {
                held.push_back(removals[j].held(at / "data", listed));
                if (j <= k)
                    std::cout << (j ? "," : "") << " " << removals[j].what << (held[j] ? " gone" : " back");
            }
            std::cout << std::endl;
            // What was removed is gone; what was not removed yet is still there, as it was flushed.
            for (std::size_t j = 0; j < removals.size(); ++j)
                EXPECT_EQ(held[j], j <= k) << removals[j].what;
            unmountLoop(at);
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "neither xfs nor btrfs can be made and mounted here";
}

} // namespace
} // namespace pellomar
