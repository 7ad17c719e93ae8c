// The file-server actor against a fake mounter and mount table, with a real loopback listener as the server's
// port, so the interleavings a real server cannot stage (late answers, joined attempts) are driven by hand.

#include "studio/ServerShare.h"

#include "support/FakeShareMounter.h"
#include "support/MainLoopPump.h"

#include <gmock/gmock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
using Kind = ServerShare::Failure::Kind;
using Result = ShareMounter::Result;

// A TCP port on 127.0.0.1 that accepts connections (listening) or refuses them (closed).
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening)
            ::listen(fd_, 64);
        else
            ::close(std::exchange(fd_, -1));
    }
    ~LoopbackPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A mount table the test changes while the actor's queue reads it.
class SharedMountTable final : public MountTable {
public:
    void showShare(const std::string& mountPoint, int port)
    {
        std::lock_guard lock(mutex_);
        const std::string authority = "member@127.0.0.1:" + std::to_string(port);
        entries_ = {{"/", "/dev/vda", "ext4", 254, 0}, {mountPoint, "//" + authority + "/data", "smbfs", 0, 61}};
        information_ = Json{{"MountedByGuest", false},
                            {"MountedWithAuthenticationInfo", true},
                            {"MountedByUser", "member"},
                            {"MountedURL", "smb://" + authority + "/data"},
                            {"MountPath", mountPoint}};
    }
    std::vector<MountTableEntry> snapshot() const override
    {
        std::lock_guard lock(mutex_);
        ++listings_;
        return entries_;
    }
    // How many listings were taken: the share lists on workers of its own, off its queue.
    std::size_t listings() const
    {
        std::lock_guard lock(mutex_);
        return listings_;
    }
    std::optional<MountTableEntry> mountOf(int) const override { return std::nullopt; }
    std::optional<Json> mountInformation(std::string_view mountPoint) const override
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() < 2 || entries_[1].mountOnName != mountPoint)
            return std::nullopt;
        return information_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::size_t listings_ = 0;
    std::vector<MountTableEntry> entries_{{"/", "/dev/vda", "ext4", 254, 0}};
    Json information_;
};

class ServerShareTest : public ::testing::Test {
protected:
    DeploymentConfig config(int port) const
    {
        DeploymentConfig value;
        value.fileServerAddress = "127.0.0.1";
        value.fileServerPort = port;
        return value;
    }

    std::unique_ptr<ServerShare> makeShare(int port)
    {
        mounter->wake = pump.context();
        return std::make_unique<ServerShare>(config(port), mounts, mounter, pump.clock());
    }

    template <class T>
    bool finish(const Started<T>& started)
    {
        return pump.runUntil([&] { return started.done(); });
    }

    // Runs the test's loop until `count` mounts were asked for.
    bool waitForMounts(std::size_t count)
    {
        return pump.runUntil([&] { return mounter->callCount() >= count; });
    }

    // Runs the loop until every caller started before has taken its first turn on the share's queue, where a
    // caller joins the attempt in flight: a call the share refuses at once (an invalid path) comes back only after
    // the turns queued ahead of it.
    bool reachedQueue(ServerShare& share)
    {
        auto barrier = pump.start(share.resolveProjectFolder(""));
        return finish(barrier);
    }

    static Kind failureOf(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const ServerShare::Failure& failure) {
            return failure.kind();
        } catch (...) {
            ADD_FAILURE() << "not a ServerShare::Failure";
        }
        return Kind::cannotOpenFinder;
    }

    const std::string mountPoint = "/run/user/0/gvfs/smb-share:port=4445,server=127.0.0.1,share=data,user=member";
    const ServerShare::VerifiedMount expected{mountPoint, 0, 61};
    MainLoopPump pump;
    LoopbackPort server{true};
    std::shared_ptr<SharedMountTable> mounts = std::make_shared<SharedMountTable>();
    std::shared_ptr<FakeShareMounter> mounter = std::make_shared<FakeShareMounter>();
};

TEST_F(ServerShareTest, FailuresHaveTheirSentences)
{
    const std::pair<Kind, const char*> cases[] = {
        {Kind::unreachable, "The studio file server isn’t reachable on this network."},
        {Kind::invalidPath, "That project folder path isn’t valid."},
        {Kind::folderNotFound, "That project folder wasn’t found on the studio file server."},
        {Kind::authenticationFailed,
         "Couldn’t sign in to the studio file server. Connect once in the file manager and save the password in "
         "the desktop’s password store."},
        {Kind::cancelled, "Connecting to the studio file server was cancelled."},
        {Kind::mountFailed, "Couldn’t connect to the studio file server."},
        {Kind::cannotOpenFinder, "Couldn’t open the folder in the file manager."},
    };
    for (const auto& [kind, sentence] : cases)
        EXPECT_STREQ(ServerShare::Failure(kind).what(), sentence);
}

TEST_F(ServerShareTest, StatusLooksAtMountsOnlyWhenTheServerAnswers)
{
    mounts->showShare(mountPoint, server.port());
    auto share = makeShare(server.port());
    EXPECT_EQ(pump.run(share->status()), (ServerShare::Status{expected, true}));
    EXPECT_EQ(share->currentVerifiedMount(), expected);

    // The same mount, but nothing listens on the server's port.
    LoopbackPort closed(false);
    mounts->showShare(mountPoint, closed.port());
    auto unreachable = makeShare(closed.port());
    EXPECT_EQ(pump.run(unreachable->status()), (ServerShare::Status{std::nullopt, false}));
    auto started = pump.start(unreachable->connect());
    ASSERT_TRUE(finish(started));
    EXPECT_EQ(failureOf(started.error()), Kind::unreachable);
    EXPECT_EQ(mounter->callCount(), 0u);
}

TEST_F(ServerShareTest, MountOutcomesBecomeFailures)
{
    struct Case {
        Result result;
        bool appears; // the share is in the mount table afterwards
        std::optional<Kind> failure;
    };
    const Case cases[] = {
        {Result::mounted, true, std::nullopt},
        {Result::alreadyMounted, true, std::nullopt},
        {Result::mounted, false, Kind::mountFailed}, // reported, but does not verify
        {Result::authenticationFailed, false, Kind::authenticationFailed},
        {Result::cancelled, false, Kind::cancelled},
        {Result::failed, false, Kind::mountFailed},
    };
    std::size_t index = 0;
    auto share = makeShare(server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        auto started = pump.start(share->connect());
        ASSERT_TRUE(waitForMounts(index + 1));
        EXPECT_TRUE(mounter->call(index).allowUI);
        EXPECT_EQ(mounter->call(index).url, "smb://127.0.0.1:" + std::to_string(server.port()) + "/Data");
        if (c.appears)
            mounts->showShare(mountPoint, server.port());
        mounter->answer(index, c.result);
        ASSERT_TRUE(finish(started));
        if (c.failure)
            EXPECT_EQ(failureOf(started.error()), *c.failure);
        else
            EXPECT_EQ(started.value(), expected);
        mounts->showShare("/elsewhere", 1); // gone again: no studio share
        ++index;
    }

    mounter->refuseToStart = true;
    auto refused = pump.start(share->connect());
    ASSERT_TRUE(finish(refused));
    EXPECT_EQ(failureOf(refused.error()), Kind::mountFailed);
}

TEST_F(ServerShareTest, ConcurrentConnectsShareOneAttemptAndItsOutcome)
{
    auto share = makeShare(server.port());
    auto first = pump.start(share->connect());
    auto second = pump.start(share->connect());
    ASSERT_TRUE(waitForMounts(1));
    ASSERT_TRUE(reachedQueue(*share));
    mounter->answer(0, Result::authenticationFailed);
    ASSERT_TRUE(finish(first) && finish(second));
    EXPECT_EQ(failureOf(first.error()), Kind::authenticationFailed);
    EXPECT_EQ(failureOf(second.error()), Kind::authenticationFailed);
    EXPECT_EQ(mounter->callCount(), 1u);

    // The attempt is over: the next connect makes a new one, and concurrent callers share its mount.
    auto again = pump.start(share->connect());
    auto alongside = pump.start(share->connect());
    ASSERT_TRUE(waitForMounts(2));
    ASSERT_TRUE(reachedQueue(*share));
    mounts->showShare(mountPoint, server.port());
    mounter->answer(1, Result::mounted);
    ASSERT_TRUE(finish(again) && finish(alongside));
    EXPECT_EQ(again.value(), expected);
    EXPECT_EQ(alongside.value(), expected);
    EXPECT_EQ(mounter->callCount(), 2u);
}

TEST_F(ServerShareTest, ATimedOutMountFailsAndItsLateAnswerChangesNothing)
{
    auto share = makeShare(server.port());
    auto started = pump.start(share->connect());
    ASSERT_TRUE(waitForMounts(1));
    // The attempt's time-out, armed on the share's queue: a step short of it fires nothing.
    ASSERT_TRUE(pump.runUntilArmed(pump.clock().uptime() + ServerShare::interactiveMountTimeout));
    pump.advance(ServerShare::interactiveMountTimeout - 1s);
    ASSERT_TRUE(reachedQueue(*share));
    EXPECT_FALSE(started.done());
    pump.advance(1s);
    ASSERT_TRUE(finish(started));
    EXPECT_EQ(failureOf(started.error()), Kind::mountFailed);
    EXPECT_TRUE(mounter->wasCancelled(0));

    // The answer arrives after all, and the share even shows up: the failed caller stays failed, and the
    // next connect makes a fresh attempt, which finds the mount without asking the mounter again.
    mounts->showShare(mountPoint, server.port());
    mounter->answer(0, Result::mounted);
    auto next = pump.start(share->connect());
    ASSERT_TRUE(finish(next));
    EXPECT_EQ(next.value(), expected);
    EXPECT_EQ(mounter->callCount(), 1u);
}

TEST_F(ServerShareTest, APageConnectJoinsTheSilentLaunchAttemptAndRetriesItsFailure)
{
    Log::Capture log;
    auto share = makeShare(server.port());
    auto launch = pump.start(share->mountIfReachableOnLaunch());
    ASSERT_TRUE(waitForMounts(1));
    EXPECT_FALSE(mounter->call(0).allowUI);
    auto page = pump.start(share->connect());
    ASSERT_TRUE(reachedQueue(*share));
    EXPECT_EQ(mounter->callCount(), 1u);

    // Not allowed to ask for a password: the page's caller makes its own interactive attempt.
    mounter->answer(0, Result::authenticationFailed);
    ASSERT_TRUE(finish(launch));
    ASSERT_TRUE(waitForMounts(2));
    EXPECT_TRUE(mounter->call(1).allowUI);
    EXPECT_FALSE(page.done());
    // A silent caller now joins the interactive attempt, once its own listing has found nothing mounted.
    const std::size_t listed = mounts->listings();
    auto relaunch = pump.start(share->mountIfReachableOnLaunch());
    ASSERT_TRUE(pump.runUntil([&] { return mounts->listings() > listed; }));
    ASSERT_TRUE(reachedQueue(*share));
    mounts->showShare(mountPoint, server.port());
    mounter->answer(1, Result::mounted);
    ASSERT_TRUE(finish(page) && finish(relaunch));
    EXPECT_EQ(page.value(), expected);
    EXPECT_EQ(mounter->callCount(), 2u);

    EXPECT_TRUE(log.contains("Silent launch auto-mount skipped: Couldn’t sign in to the studio file server."));
    EXPECT_TRUE(log.contains("Auto-mounted studio SMB share at <mask.hash: '"));
    for (const Log::Record& record : log.records())
        EXPECT_EQ(record.message.find(mountPoint), std::string::npos) << record.message;

    // Mounted now: the launch only notes it.
    auto third = pump.start(share->mountIfReachableOnLaunch());
    ASSERT_TRUE(finish(third));
    EXPECT_TRUE(log.contains("Studio SMB share already mounted."));
    EXPECT_EQ(mounter->callCount(), 2u);
}

TEST_F(ServerShareTest, AnInteractiveCallerTakesASuccessfulSilentMount)
{
    auto share = makeShare(server.port());
    auto launch = pump.start(share->mountIfReachableOnLaunch());
    ASSERT_TRUE(waitForMounts(1));
    auto page = pump.start(share->connect());
    ASSERT_TRUE(reachedQueue(*share));
    mounts->showShare(mountPoint, server.port());
    mounter->answer(0, Result::mounted);
    ASSERT_TRUE(finish(launch) && finish(page));
    EXPECT_EQ(page.value(), expected);
    EXPECT_EQ(mounter->callCount(), 1u);
}

TEST_F(ServerShareTest, RefusesAnInvalidPathBeforeConnecting)
{
    auto share = makeShare(server.port());
    for (const char* path : {"", "/Projects", "Projects/../Other", "Projects/Viewer.app", "a\\b"}) {
        auto started = pump.start(share->resolveProjectFolder(path));
        ASSERT_TRUE(finish(started));
        EXPECT_EQ(failureOf(started.error()), Kind::invalidPath) << path;
    }
    EXPECT_EQ(mounter->callCount(), 0u);
}

} // namespace
} // namespace pellomar
