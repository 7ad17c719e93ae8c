// A recording outlives whatever ends the application under it: a kill, a hang-up, the display going away, a full
// disk. The application runs in a child process (child/AppRecordingChild.cpp) on a private sound server and the
// stand-in; what it leaves behind is read by ffprobe, and by the application launched again on the same folders.

#include "MinutesRoutes.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "recorder/CallRecorder.h"
#include "shell/LeaveGuard.h"
#include "support/AudioCheck.h"
#include "support/PrivatePulseServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;

// Starts `argv` in a process group of its own with this process's environment changed by `changes`, standard
// output into `output` (when given, else /dev/null), standard error into `log`. Its pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
                   const fs::path& log, int output = -1, std::optional<std::pair<int, int>> extraFd = std::nullopt)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!changes.count(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : changes)
        environment.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (std::string& s : strings)
            result.push_back(s.data());
        result.push_back(nullptr);
        return result;
    };
    std::vector<std::string> arguments = argv;
    std::vector<char*> args = pointers(arguments), envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (extraFd)
        posix_spawn_file_actions_adddup2(&actions, extraFd->first, extraFd->second);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The application in a child process, in a process group of its own so that the whole of it (its web processes
// too) can be killed at once. Its report lines are read while this thread's main context runs, which serves the
// stand-in.
class AppProcess {
public:
    AppProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
               fs::path log)
        : log_(std::move(log))
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        pid_ = spawnProgram(argv, changes, log_, pipe[1]);
        ::close(pipe[1]);
        output_ = pipe[0];
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
    }

    ~AppProcess()
    {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pid_ > 0)
            ::kill(-pid_, SIGKILL); // what is left of its group: web processes on their way out
        if (output_ >= 0)
            ::close(output_);
    }

    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const fs::path& log() const { return log_; }

    // The payload of the first line that begins with `word`, waiting at most `limit` for it; none when the
    // process ended or the time ran out first.
    std::optional<Json> line(const std::string& word, std::chrono::milliseconds limit)
    {
        std::optional<Json> found;
        pumpUntil(
            [&] {
                read();
                for (const std::string& text : lines_)
                    if (text.rfind(word + " ", 0) == 0) {
                        found = json::parse(text.substr(word.size() + 1), 1 << 20).value.value_or(Json());
                        return true;
                    }
                return reaped();
            },
            limit);
        return found;
    }

    bool said(const std::string& word)
    {
        read();
        for (const std::string& text : lines_)
            if (text.rfind(word + " ", 0) == 0)
                return true;
        return false;
    }

    void signal(int number) const { ::kill(pid_, number); }
    void killWhole() const { ::kill(-pid_, SIGKILL); }

    // Its wait status once it has ended, waiting at most `limit`.
    std::optional<int> exit(std::chrono::milliseconds limit)
    {
        pumpUntil([&] { return reaped(); }, limit);
        return status_;
    }

private:
    bool reaped()
    {
        int status = 0;
        if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }

    void read()
    {
        char buffer[4096];
        ssize_t n = 0;
        while (output_ >= 0 && (n = ::read(output_, buffer, sizeof buffer)) > 0)
            pending_.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
            lines_.push_back(pending_.substr(0, end));
    }

    fs::path log_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

// A private X server of the test's own: the display the application loses.
class PrivateXServer {
public:
    explicit PrivateXServer(const fs::path& log)
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        // Xvfb picks a free display and writes its number to descriptor 3.
        pid_ = spawnProgram({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                            {}, log, -1, std::pair{pipe[1], 3});
        ::close(pipe[1]);
        std::string number;
        pollfd readable{pipe[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && ::poll(&readable, 1, 15'000) == 1 && ::read(pipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe[0]);
        if (!number.empty())
            display_ = ":" + number;
    }

    ~PrivateXServer() { kill(); }

    const std::string& display() const { return display_; }

    void kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Whether the file ends with the index a clean close writes last (mfra, whose last box mfro is 16 bytes long).
bool endsWithIndex(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char tail[16] = {};
    if (!in.seekg(-16, std::ios::end) || !in.read(tail, sizeof tail))
        return false;
    return std::string(tail, 8) == std::string("\0\0\0\x10mfro", 8);
}

std::string bytesOf(const fs::path& file, std::size_t count)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The sound server with a microphone and a call on it, the stand-in with its Minutes routes, and the application
// in a child process on the fixture's folders; the fixture's own application is the next launch.
class RecordingSurvivalTest : public apptest::LiveCallFixture {
protected:
    RecordingSurvivalTest() : LiveCallFixture("pellomar-survival") {}

    void TearDown() override
    {
        child.reset();
        LiveCallFixture::TearDown();
        if (!mounted.empty() && ::umount2(mounted.c_str(), 0) != 0)
            ::umount2(mounted.c_str(), MNT_DETACH);
    }

    // Starts the application in its own process with a recording of `kind` ("minutes": the page's take;
    // "call": the Tools menu's call recording) and waits until it records. The recording's id.
    std::string launchRecording(const std::string& kind, const std::map<std::string, std::string>& changes = {},
                                const std::optional<fs::path>& recordingsBase = std::nullopt)
    {
        std::vector<std::string> argv{PELLOMAR_APP_RECORDING_CHILD, folder.path().string(),
                                      std::to_string(standIn->port()), standIn->certificatePath().string(), kind};
        if (recordingsBase)
            argv.push_back(recordingsBase->string());
        child = std::make_unique<AppProcess>(argv, changes, folder.path() / "child.log");
        EXPECT_GT(child->pid(), 0);
        const auto started = child->line("recording", 90s);
        EXPECT_TRUE(started) << "not recording; see " << child->log();
        return started ? started->value("id", "") : "";
    }

    fs::path stagedFile(const std::string& id) const
    {
        return folder.path() / "Recordings" / (".tmp-" + id) / "recording.m4a";
    }
    fs::path publishedFile(const std::string& id, const fs::path& base) const
    {
        return base / "Recordings" / (id + ".m4a");
    }
    fs::path firstPart(const std::string& id, const fs::path& base) const
    {
        return base / "MinutesRecordings" / id / "segment-00000001.m4a";
    }

    // The application launched again on the same folders, in this process: once its home page has loaded (and
    // the user has signed in, when asked), the steps that `more` gives; then it quits. The web views' data goes
    // into `dataFolder` when given.
    void relaunch(bool signIn, const std::function<std::vector<std::function<bool()>>(apptest::StudioPage&)>& more,
                  const std::optional<fs::path>& dataFolder = std::nullopt)
    {
        auto launched = environment();
        if (dataFolder)
            launched.dataFolder = *dataFolder;
        StudioApp again(application, config, launched);
        apptest::StudioPage page(again, config);
        std::vector<std::function<bool()>> steps;
        if (signIn)
            steps = page.signIn();
        else
            steps.push_back([&] {
                return again.windows().size() == 1 && !webkit_web_view_is_loading(page.view()) &&
                       currentURI(page.view()) == config.homePage() &&
                       evaluateString(page.view(), "typeof window.pellomarMac") == "object";
            });
        for (auto& step : more(page))
            steps.push_back(std::move(step));
        steps.push_back([&] {
            application->activate_action("quit"); // nothing at risk: quits at once
            return true;
        });
        EXPECT_EQ(runSteps(application, steps, 120s), steps.size());
        outcomes = page.outcomes;
    }

    // The application launched again; its page asks for the recording status until it names a latest recording
    // (the launch's pass runs beside the page's load), then reads the first chunk of recording `id` through the
    // bridge. The latest recording, the chunk.
    std::pair<Json, Json> relaunchReadingBack(const std::string& id)
    {
        int asked = 0;
        relaunch(false, [&](apptest::StudioPage& page) -> std::vector<std::function<bool()>> {
            return {
                [&] {
                    page.call("status", "window.pellomarMac.call('recordingStatus')");
                    ++asked;
                    return true;
                },
                [&] {
                    if (!page.settled("status"))
                        return false;
                    if (page.outcomes["status"]["value"].contains("latestRecording") || asked >= 50)
                        return true;
                    page.call("status", "window.pellomarMac.call('recordingStatus')");
                    ++asked;
                    return false;
                },
                [&] {
                    page.call("chunk", "window.pellomarMac.call('readRecordingChunk',"
                                       " {recordingId: '" + id + "', offset: 0, length: 65536})");
                    return true;
                },
                [&] { return page.settled("chunk"); },
            };
        });
        EXPECT_TRUE(outcomes["status"]["value"].contains("latestRecording")) << outcomes["status"].dump();
        return {outcomes["status"]["value"].value("latestRecording", Json()), outcomes["chunk"]["value"]};
    }

    // The relaunch offered the published recording `id` as the latest one, ended by the application, and the page
    // read it back as it is on disk.
    void expectOfferedAndReadBack(const std::pair<Json, Json>& relaunched, const std::string& id)
    {
        const auto& [latest, chunk] = relaunched;
        const fs::path published = publishedFile(id, folder.path());
        ASSERT_TRUE(latest.is_object());
        EXPECT_EQ(latest.value("recordingId", ""), id);
        EXPECT_EQ(latest.value("mode", ""), "callAudio");
        EXPECT_EQ(latest.value("interrupted", false), true);
        EXPECT_EQ(latest.value("interruptionReason", ""), CallRecorder::appClosed);
        EXPECT_EQ(latest.value("byteSize", std::uintmax_t{0}), fs::file_size(published));
        ASSERT_TRUE(chunk.is_object()) << outcomes["chunk"].dump();
        EXPECT_EQ(chunk.value("totalBytes", std::uintmax_t{0}), fs::file_size(published));
        gsize length = 0;
        g_autofree guchar* data = g_base64_decode(chunk.value("base64", "").c_str(), &length);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), bytesOf(published, 65536));
    }

    // What the relaunched page's calls settled to.
    std::map<std::string, Json> outcomes;

    std::unique_ptr<AppProcess> child;
    fs::path mounted;
};

// The recording holds the microphone's 440 Hz and the call's 1000 Hz to the end of what it kept.
void expectBothSides(const fs::path& file, double seconds)
{
    const auto samples = audiocheck::decode(file);
    EXPECT_GT(audiocheck::meanAmplitude(samples, 440, 0.5, seconds - 1.0), 0.1) << file;
    EXPECT_GT(audiocheck::meanAmplitude(samples, 1000, 0.5, seconds - 1.0), 0.1) << file;
    EXPECT_GT(audiocheck::meanAmplitude(samples, 1000, seconds - 2.0, 1.5), 0.1) << "the last whole fragment plays";
}

TEST_F(RecordingSurvivalTest, KilledDuringAPageTakeTheNextLaunchListsTheTakeAndSendsAllOfIt)
{
    const std::string id = launchRecording("minutes");
    ASSERT_FALSE(id.empty());
    // Several fragments of about 2 s; at least two are whole before the kill, also where a busy machine starts the
    // take a second or two late.
    pumpFor(8s);
    EXPECT_FALSE(child->said("ended")) << "the take ran until the kill";
    child->killWhole();
    ASSERT_TRUE(child->exit(10s));
    // Under the default part limit the take is one part, which the kill left open.
    const fs::path part = firstPart(id, folder.path());
    ASSERT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(part.parent_path() / "segment-00000002.m4a"));
    EXPECT_FALSE(endsWithIndex(part)) << "the part was never closed";

    const std::string endpoint = config.origin() + "/api/projects/P-1/minutes/recordings";
    relaunch(true, [&](apptest::StudioPage& page) -> std::vector<std::function<bool()>> {
        return {
            [&] {
                page.call("unsent", "window.plMinutesRecorder.listUnsent()");
                return true;
            },
            [&] { return page.settled("unsent"); },
            [&] {
                page.call("upload", "window.plMinutesRecorder.upload('" + id + "', '" + endpoint + "')");
                return true;
            },
            [&] { return page.settled("upload"); },
        };
    });

    const Json unsent = outcomes["unsent"]["value"];
    ASSERT_TRUE(unsent.is_array() && unsent.size() == 1) << outcomes["unsent"].dump();
    EXPECT_EQ(unsent[0].value("localId", ""), id);
    EXPECT_GE(unsent[0].value("durationSeconds", 0.0), 4.0) << unsent.dump();
    EXPECT_EQ(nlohmann::json::parse(outcomes["upload"].dump()),
              nlohmann::json::parse(R"({"value": {"ok": true, "recording": {"id": "rec-1"}}})"));
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].complete);
    EXPECT_EQ(uploads[0].bodyBytes, unsent[0].value("totalBytes", std::uint64_t{0}));
    const double sent = audiocheck::probeRecordingFormat(uploads[0].file);
    EXPECT_GE(sent, 4.0);
    EXPECT_NEAR(sent, unsent[0].value("durationSeconds", 0.0), 0.5);
    expectBothSides(uploads[0].file, sent);
    EXPECT_FALSE(fs::exists(part.parent_path())) << "a sent take leaves nothing behind";
}

TEST_F(RecordingSurvivalTest, KilledDuringAMenuRecordingTheNextLaunchPublishesItAsInterrupted)
{
    const std::string id = launchRecording("call");
    ASSERT_FALSE(id.empty());
    // Several fragments of about 2 s; at least two are whole before the kill, also where a busy machine starts the
    // take a second or two late.
    pumpFor(8s);
    EXPECT_FALSE(child->said("ended")) << "the recording ran until the kill";
    child->killWhole();
    ASSERT_TRUE(child->exit(10s));
    ASSERT_TRUE(fs::exists(stagedFile(id)));
    EXPECT_FALSE(endsWithIndex(stagedFile(id))) << "the file was never closed";
    const fs::path published = publishedFile(id, folder.path());
    EXPECT_FALSE(fs::exists(published));

    const auto relaunched = relaunchReadingBack(id);
    expectOfferedAndReadBack(relaunched, id);
    ASSERT_TRUE(fs::exists(published));
    EXPECT_FALSE(fs::exists(stagedFile(id).parent_path())) << "nothing is left in staging";
    const double kept = audiocheck::probeRecordingFormat(published);
    EXPECT_GE(kept, 4.0);
    EXPECT_NEAR(relaunched.first.value("durationSeconds", 0.0), kept, 0.25) << "the duration the file holds";
    expectBothSides(published, kept);
}

TEST_F(RecordingSurvivalTest, HangUpAsksToQuitAndConfirmingFinishesTheRecording)
{
    const std::string id = launchRecording("call");
    ASSERT_FALSE(id.empty());
    pumpFor(4s);
    child->signal(SIGHUP);
    const auto asked = child->line("asked", 10s);
    ASSERT_TRUE(asked) << "no quit question; see " << child->log();
    EXPECT_EQ(asked->value("recording", false), true) << "still recording while asked";
    const auto question = LeaveGuard::prompt(LeaveGuard::Action::quit, LeaveGuard::ProbeOutcome::clear, true);
    ASSERT_TRUE(question);
    EXPECT_EQ(asked->value("question", ""), question->message);

    // The question is confirmed: the recording is finished and the application ends by itself.
    const auto status = child->exit(20s);
    ASSERT_TRUE(status) << "still running after the quit was confirmed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const fs::path published = publishedFile(id, folder.path());
    ASSERT_TRUE(fs::exists(published));
    EXPECT_FALSE(fs::exists(stagedFile(id).parent_path()));
    EXPECT_TRUE(endsWithIndex(published)) << "closed cleanly";
    EXPECT_GE(audiocheck::probeRecordingFormat(published), 3.5);

    // The next launch offers it to the page, which reads it back.
    expectOfferedAndReadBack(relaunchReadingBack(id), id);
}

// Another instance on the same folders (a second session of the same user) must not take a file that is still
// being written for one left behind.
TEST_F(RecordingSurvivalTest, ALaunchBesideARunningRecordingLeavesItsFileAlone)
{
    const std::string id = launchRecording("call");
    ASSERT_FALSE(id.empty());
    const auto recordingSince = std::chrono::steady_clock::now();
    pumpFor(5s);
    relaunch(
        false,
        [&](apptest::StudioPage& page) -> std::vector<std::function<bool()>> {
            return {
                [&] {
                    page.call("status", "window.pellomarMac.call('recordingStatus')");
                    return true;
                },
                [&] { return page.settled("status"); },
            };
        },
        folder.path() / "second-data");
    const Json status = outcomes["status"]["value"];
    ASSERT_TRUE(status.is_object()) << outcomes["status"].dump();
    EXPECT_FALSE(status.contains("latestRecording")) << status.dump();
    EXPECT_TRUE(fs::exists(stagedFile(id)));
    const fs::path published = publishedFile(id, folder.path());
    EXPECT_FALSE(fs::exists(published));
    EXPECT_FALSE(child->said("ended")) << "the first instance records on";

    // Its own quit finishes the recording whole, the second launch's moment included.
    child->signal(SIGTERM);
    ASSERT_TRUE(child->line("asked", 10s)) << "see " << child->log();
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingSince).count();
    const auto exited = child->exit(20s);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << *exited;
    ASSERT_TRUE(fs::exists(published));
    EXPECT_TRUE(endsWithIndex(published));
    const double kept = audiocheck::probeRecordingFormat(published);
    EXPECT_GE(kept, recorded - 1.0);
    expectBothSides(published, kept);
}

TEST_F(RecordingSurvivalTest, LosingTheDisplayFinishesTheRecordingBeforeTheApplicationEnds)
{
    PrivateXServer display(folder.path() / "xvfb.log");
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start; see " << folder.path() / "xvfb.log";
    const std::string id = launchRecording("call", {{"DISPLAY", display.display()}});
    ASSERT_FALSE(id.empty());
    pumpFor(6s);
    display.kill();
    ASSERT_TRUE(child->exit(10s)) << "still running 10 s after its display went";

    // Finished by the application itself, not left for the next launch to recover.
    const fs::path published = publishedFile(id, folder.path());
    ASSERT_TRUE(fs::exists(published)) << "see " << child->log();
    EXPECT_FALSE(fs::exists(stagedFile(id).parent_path()));
    EXPECT_TRUE(endsWithIndex(published)) << "closed cleanly";
    EXPECT_GE(audiocheck::probeRecordingFormat(published), 5.5);

    // The next launch offers it to the page, which reads it back.
    expectOfferedAndReadBack(relaunchReadingBack(id), id);
}

// A small disk of its own for the recordings, filled up while the application records on it.
class RecordingSurvivalFullDiskTest : public RecordingSurvivalTest,
                                      public testing::WithParamInterface<const char*> {};

TEST_P(RecordingSurvivalFullDiskTest, AFullDiskEndsTheRecordingAndKeepsWhatWasWritten)
{
    const std::string kind = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system takes root";
    const fs::path disk = folder.path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    mounted = disk;

    const std::string id = launchRecording(kind, {}, disk);
    ASSERT_FALSE(id.empty());
    // Room for a few seconds more.
    {
        struct statvfs space {};
        ASSERT_EQ(::statvfs(disk.c_str(), &space), 0);
        const std::uint64_t room = 32 * 1024, free = std::uint64_t(space.f_bavail) * space.f_frsize;
        ASSERT_GT(free, room);
        std::uint64_t left = free - room;
        const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(64 * 1024, 'x');
        while (left > 0) {
            const ssize_t n = ::write(filler, block.data(), std::min<std::uint64_t>(left, block.size()));
            if (n <= 0)
                break;
            left -= std::uint64_t(n);
        }
        ::close(filler);
    }

    const auto ended = child->line("ended", 60s);
    ASSERT_TRUE(ended) << "still recording on a full disk; see " << child->log();
    const std::string couldNotSave = CallRecorder::couldNotSave;
    EXPECT_EQ(ended->value("lastError", ""), couldNotSave) << ended->dump();
    if (kind == "call") {
        const Json latest = ended->value("latestRecording", Json());
        ASSERT_TRUE(latest.is_object()) << ended->dump();
        EXPECT_EQ(latest.value("recordingId", ""), id);
        EXPECT_EQ(latest.value("interrupted", false), true);
        EXPECT_EQ(latest.value("interruptionReason", ""), couldNotSave);
        const fs::path published = publishedFile(id, disk);
        ASSERT_TRUE(fs::exists(published)) << "see " << child->log();
        EXPECT_EQ(latest.value("byteSize", std::uintmax_t{0}), fs::file_size(published));
        const double kept = audiocheck::probeRecordingFormat(published);
        EXPECT_GE(kept, 2.0);
        EXPECT_NEAR(latest.value("durationSeconds", 0.0), kept, 0.25);
    } else {
        const fs::path part = firstPart(id, disk);
        ASSERT_TRUE(fs::exists(part)) << "see " << child->log();
        EXPECT_GE(audiocheck::probeRecordingFormat(part), 2.0);
        // The take stays the page's to send.
        const MinutesRecordingStore takes({.root = disk / "MinutesRecordings"});
        const auto listed = takes.list(takes.manifests());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].take.localId(), id);
        EXPECT_TRUE(listed[0].playable());
        EXPECT_GE(listed[0].duration(), 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(RecordingSurvival, RecordingSurvivalFullDiskTest, testing::Values("call", "minutes"));

} // namespace
} // namespace pellomar
