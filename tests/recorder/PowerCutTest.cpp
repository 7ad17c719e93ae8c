// A power cut while recording, and one right after a clean stop: the recordings folder is on an ext4 file system
// of its own, on a loop device over an image file, and two recorder tools record on it at once, a plain call
// recording and a Minutes take. What the disk holds at a moment is the image file as it is then: the loop device
// writes into it only what the file system has written to its disk, while what the file system still holds in
// its own cache (the files' dirty pages, the metadata of a transaction not yet committed) is not in it. A copy of
// the image, mounted (which replays its journal, as a boot does) and opened as the next launch opens it, is what
// the user has after the power came back.

#include "recorder/CallRecorderFixture.h"
#include "recorder/RecordTool.h"
#include "support/LoopDisk.h"
#include "support/StoreTestFiles.h"

#include "base/Json.h"
#include "platform/AudioProbe.h"
#include "platform/AudioFileRecovery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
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

// Copies the image as it is now, with plain reads: its pages in the host's cache are what the loop device was
// given, which is what the file system wrote to its disk.
void copyImage(const fs::path& image, const fs::path& copy)
{
    const int from = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(from, buffer.data(), buffer.size())) != 0;) {
        ASSERT_GT(n, 0) << std::strerror(errno);
        ASSERT_EQ(::write(to, buffer.data(), static_cast<std::size_t>(n)), n);
    }
    ::close(from);
    ::close(to);
}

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
    bool mountImage(const fs::path& image, const fs::path& at, std::string& why)
    {
        if (!mountLoop(image, at)) {
            why = "cannot mount an ext4 image on a loop device here";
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

    std::vector<fs::path> mounted;
};

TEST_F(PowerCutTest, WhatWasWrittenAMomentBeforeThePowerWentIsKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a loop-mounted file system takes root";
    const fs::path image = temp / "disk.img";
    if (!makeExt4Image(image, 48 << 20))
        GTEST_SKIP() << "mkfs.ext4 cannot make a file system here";
    std::string why;
    const fs::path disk = temp / "disk";
    if (!mountImage(image, disk, why))
        GTEST_SKIP() << why;
    const fs::path data = disk / "data";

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
    copyImage(image, temp / "cut.img");
    const double plainCut = std::chrono::duration<double>(cutAt - plainSince).count();
    const double takeCut = std::chrono::duration<double>(cutAt - takeSince).count();

    // Both stop cleanly, and the power goes right after.
    plain.interrupt();
    take.interrupt();
    const std::optional<Json> plainFinished = plain.event("finished", 30s);
    const std::optional<Json> takeFinished = take.event("finished", 30s);
    ASSERT_TRUE(plainFinished && takeFinished) << readFile(temp / "plain.txt") << readFile(temp / "take.txt");
    copyImage(image, temp / "stopped.img");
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

} // namespace
} // namespace pellomar
