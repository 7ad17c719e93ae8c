#include "platform/AudioProcessList.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

// A /proc-shaped tree: <pid>/status, <pid>/exe and, for sandboxed ones, <pid>/root/.flatpak-info.
class FakeProcTree {
public:
    const fs::path& root() const { return root_.path(); }

    // `innerPID`: the process's id inside a pid namespace of its own (a sandbox), 0 for none. `threadGroup`:
    // the process a thread belongs to, 0 for a process.
    void add(std::int32_t pid, std::int32_t parent, const std::string& exeTarget, bool ownUser = true,
             const std::string& flatpakInfo = "", std::int32_t innerPID = 0, std::int32_t threadGroup = 0)
    {
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir);
        const unsigned uid = ownUser ? ::getuid() : ::getuid() + 1;
        std::ofstream(dir / "status") << "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t"
                                      << (threadGroup ? threadGroup : pid) << "\nPid:\t" << pid << "\nPPid:\t"
                                      << parent << "\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid
                                      << "\nGid:\t0\t0\t0\t0\nNSpid:\t" << pid;
        if (innerPID)
            std::ofstream(dir / "status", std::ios::app) << "\t" << innerPID;
        std::ofstream(dir / "status", std::ios::app) << "\n";
        if (!exeTarget.empty())
            fs::create_symlink(exeTarget, dir / "exe");
        if (!flatpakInfo.empty()) {
            fs::create_directories(dir / "root");
            std::ofstream(dir / "root" / ".flatpak-info") << flatpakInfo;
        }
    }

    // Numbers processes as this test process sees them, up to `pidMax`, the last one handed out being `last`.
    void countIDs(std::int64_t last, std::int64_t pidMax)
    {
        if (!fs::is_symlink(root_ / "self"))
            fs::create_symlink(std::to_string(::getpid()), root_ / "self");
        fs::create_directories(root_ / "sys" / "kernel");
        std::ofstream(root_ / "sys" / "kernel" / "pid_max") << pidMax << "\n";
        handOut(last);
    }
    void handOut(std::int64_t last) { std::ofstream(root_ / "loadavg") << "0.52 0.58 0.59 2/512 " << last << "\n"; }

private:
    TemporaryFolder root_{"pellomar-proc"};
};

TEST(AudioProcessListTest, ParsesStatedProcessIDsStrictly)
{
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"1", 1}, {"4242", 4242}, {"2147483647", 2147483647},
        {"2147483648", std::nullopt}, {"99999999999", std::nullopt}, {"0", std::nullopt}, {"0042", std::nullopt},
        {"-5", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5\n", std::nullopt},
        {"5x", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt}, {"\xd9\xa3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ProcessTable::parsePID(text), expected);
    }
}

TEST(AudioProcessListTest, VerifiesStatedProcessAgainstProc)
{
    FakeProcTree proc;
    proc.add(100, 1, "/opt/zoom/zoom");
    proc.add(200, 1, "/usr/bin/zoom", false);
    proc.add(300, 1, "");
    proc.add(400, 1, "/usr/lib/firefox-esr/firefox-esr (deleted)");
    const ProcessTable table(proc.root());
    struct Case {
        const char* name;
        std::string pid;
        std::string binary;
        std::optional<std::int32_t> expected;
    };
    const std::vector<Case> cases{
        {"matching process", "100", "zoom", 100},
        {"another executable", "100", "firefox", std::nullopt},
        {"full path instead of the base name", "100", "/opt/zoom/zoom", std::nullopt},
        {"no binary stated", "100", "", std::nullopt},
        {"another user's process", "200", "zoom", std::nullopt},
        {"executable unreadable", "300", "", std::nullopt},
        {"no such process", "500", "zoom", std::nullopt},
        {"malformed id", "0100", "zoom", std::nullopt},
        {"binary replaced since it started", "400", "firefox-esr", 400},
        {"binary replaced before it named itself", "400", "firefox-esr (deleted)", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.verifiedPID(c.pid, c.binary), c.expected);
    }
}

// A sandboxed client states its id inside its own pid namespace; /proc's NSpid maps it to the real process.
TEST(AudioProcessListTest, FindsASandboxedClientByItsIdInsideItsSandbox)
{
    FakeProcTree proc;
    proc.add(2, 0, "", false); // the stated id as it stands: someone else's process
    proc.add(4100, 1, "/usr/bin/bwrap");
    proc.add(4101, 4100, "/app/bin/zoom", true, "[Application]\nname=us.zoom.Zoom\n", 2);
    proc.add(4200, 1, "/app/bin/teams", true, "", 2);   // the same inner id in another sandbox
    proc.add(4300, 1, "/app/bin/skype", true, "", 3);   // two sandboxes, same inner id, same executable
    proc.add(4400, 1, "/app/bin/skype", true, "", 3);
    proc.add(4500, 1, "/app/bin/slack", false, "", 4);  // another user's sandbox
    proc.add(5, 1, "/usr/bin/zoom");                    // a plain process whose id is 5 for everyone
    proc.add(4600, 1, "/app/bin/zoom", true, "", 5);
    const ProcessTable table(proc.root());
    struct Case {
        const char* name;
        std::string pid;
        std::string binary;
        std::optional<std::int32_t> expected;
    };
    const std::vector<Case> cases{
        {"found by its inner id and executable", "2", "zoom", 4101},
        {"the other sandbox's executable", "2", "teams", 4200},
        {"no sandbox runs that executable", "2", "firefox", std::nullopt},
        {"two sandboxes match: neither is taken", "3", "skype", std::nullopt},
        {"another user's sandbox", "4", "slack", std::nullopt},
        {"an id confirmed as it stands wins", "5", "zoom", 5},
        {"no process has that inner id", "9", "zoom", std::nullopt},
    };
    ProcessTable::Memo memo; // one listing reads /proc once, whatever the number of streams
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.verifiedPID(c.pid, c.binary), c.expected);
        EXPECT_EQ(table.verifiedPID(c.pid, c.binary, &memo), c.expected);
    }
    EXPECT_EQ(table.lineage(4101).front().flatpakID, "us.zoom.Zoom") << "its application id maps it";

    // Found once, a sandboxed process is checked again first in later listings; when it is gone, the one that
    // now matches is found.
    ProcessTable::SandboxLookups matches;
    ProcessTable::Memo first;
    EXPECT_EQ(table.verifiedPID("2", "zoom", &first, &matches), 4101);
    ProcessTable::Memo second;
    EXPECT_EQ(table.verifiedPID("2", "zoom", &second, &matches), 4101);
    EXPECT_FALSE(second.readAll) << "the earlier match spared a look through every process";
    fs::remove_all(proc.root() / "4101");
    proc.add(4102, 4100, "/app/bin/zoom", true, "", 2);
    ProcessTable::Memo third;
    EXPECT_EQ(table.verifiedPID("2", "zoom", &third, &matches), 4102);
}

// Twin sandboxes (one inner id, one executable) are never confirmed, and every listing meets them again: after
// one look through every process, a listing reads only the processes started since, and the twins themselves.
TEST(AudioProcessListTest, AClientThatCannotBeConfirmedCostsAReadOfNewProcessesOnly)
{
    FakeProcTree proc;
    proc.countIDs(600, 100'000);
    for (std::int32_t pid = 100; pid < 300; ++pid)
        proc.add(pid, 1, "/usr/bin/idle");
    proc.add(3, 1, "/usr/sbin/init");                 // the stated id as it stands
    proc.add(400, 1, "/app/bin/skype", true, "", 3); // the twins
    proc.add(401, 1, "/app/bin/skype", true, "", 3);
    proc.add(410, 1, "", true, "", 7);               // an executable that cannot be read
    const ProcessTable table(proc.root());
    ProcessTable::SandboxLookups lookups;
    struct Listing {
        std::optional<std::int32_t> twins;
        std::optional<std::int32_t> unreadable;
        std::size_t reads = 0;
    };
    const auto list = [&] {
        lookups.startListing();
        ProcessTable::Memo memo;
        Listing result;
        result.twins = table.verifiedPID("3", "skype", &memo, &lookups);
        EXPECT_EQ(table.verifiedPID("3", "skype", &memo, &lookups), result.twins) << "a second stream of one client";
        result.unreadable = table.verifiedPID("7", "zoom", &memo, &lookups);
        result.reads = memo.processReads;
        return result;
    };

    const Listing first = list();
    EXPECT_EQ(first.twins, std::nullopt);
    EXPECT_EQ(first.unreadable, std::nullopt);
    EXPECT_GE(first.reads, 200u) << "the first look reads every process";

    const Listing second = list();
    EXPECT_EQ(second.twins, std::nullopt);
    EXPECT_LE(second.reads, 5u) << "no process started: the stated ones and the twins are read, nothing else";

    // A third twin starts: it is read as new, and still no twin is taken.
    proc.add(601, 1, "/app/bin/skype", true, "", 3);
    proc.handOut(602); // 602 was a thread, or a process that already ended
    const Listing third = list();
    EXPECT_EQ(third.twins, std::nullopt);
    EXPECT_LE(third.reads, 8u);

    // Two twins end: the one left is taken, though no new id was handed out.
    fs::remove_all(proc.root() / "400");
    fs::remove_all(proc.root() / "601");
    EXPECT_EQ(list().twins, 401);

    // A listing that did not look for sandboxes: what was known is forgotten, and the next look reads everything
    // again, since an id read before may have been handed to another process meanwhile.
    lookups.startListing();
    lookups.startListing();
    EXPECT_GE(list().reads, 200u);

    // So many ids handed out since the last look that every process is read again.
    proc.handOut(602 + std::int64_t(ProcessTable::maxNewProcesses) + 1);
    EXPECT_GE(list().reads, 200u);
    EXPECT_LE(list().reads, 5u);
}

// Ids are handed out upwards and start again from the lowest past the largest; a process shows in /proc a moment
// after it is given its id; a thread answers under its own id too.
TEST(AudioProcessListTest, NewProcessesAreFoundPastTheLargestIdAndWhenTheyShowLate)
{
    FakeProcTree proc;
    proc.countIDs(990, 1000);
    proc.add(500, 1, "/usr/bin/idle");
    const ProcessTable table(proc.root());
    ProcessTable::SandboxLookups lookups;
    const auto find = [&](const std::string& pid, const std::string& binary) {
        lookups.startListing();
        ProcessTable::Memo memo;
        return table.verifiedPID(pid, binary, &memo, &lookups);
    };
    EXPECT_EQ(find("9", "teams"), std::nullopt);

    proc.add(995, 1, "/app/bin/teams", true, "", 9);
    proc.add(4, 1, "/app/bin/zoom", true, "", 2);
    proc.handOut(6);
    EXPECT_EQ(find("9", "teams"), 995);
    EXPECT_EQ(find("2", "zoom"), 4);

    // Id 7 is handed out before its process shows.
    proc.handOut(7);
    EXPECT_EQ(find("5", "slack"), std::nullopt);
    proc.add(7, 1, "/app/bin/slack", true, "", 5);
    EXPECT_EQ(find("5", "slack"), 7);

    // A thread of a sandboxed process, with an inner id of its own.
    proc.add(8, 1, "/app/bin/zoom", true, "", 6, 4);
    proc.handOut(8);
    EXPECT_EQ(find("6", "zoom"), std::nullopt);
}

TEST(AudioProcessListTest, WalksParentsOfThisUser)
{
    FakeProcTree proc;
    proc.add(10, 1, "/usr/sbin/sshd", false);
    proc.add(20, 10, "/usr/lib/systemd/systemd");
    proc.add(30, 20, "/usr/bin/bwrap");
    proc.add(40, 30, "/app/lib/firefox/firefox", true, "[Application]\nname=org.mozilla.firefox\nruntime=x\n");
    proc.add(50, 40, "");
    proc.add(60, 60, "/loop");
    const ProcessTable table(proc.root());

    EXPECT_EQ(table.lineage(50), (std::vector<ProcessIdentity>{{50, "", std::nullopt},
                                                                {40, "firefox", "org.mozilla.firefox"},
                                                                {30, "bwrap", std::nullopt},
                                                                {20, "systemd", std::nullopt}}));
    EXPECT_TRUE(table.lineage(10).empty());
    EXPECT_TRUE(table.lineage(70).empty());
    EXPECT_EQ(table.lineage(60).size(), 1u);

    // A long chain is cut at the bound.
    for (int pid = 1000; pid < 1100; ++pid)
        proc.add(pid, pid == 1000 ? 1 : pid - 1, "/bin/sh");
    const std::vector<ProcessIdentity> longChain = table.lineage(1099);
    ASSERT_EQ(longChain.size(), ProcessTable::maxLineage);
    EXPECT_EQ(longChain.back().pid, 1099 - std::int32_t(ProcessTable::maxLineage) + 1);
}

// A process controls what its root holds: it may plant a FIFO, a link or a huge file where the sandbox file
// would be. None of them may stall the listing or be read as the sandbox's identity.
TEST(AudioProcessListTest, PlantedSandboxFilesAreNotFollowedAndNeverBlock)
{
    FakeProcTree proc;
    const std::string info = "[Application]\nname=org.example.Planted\n";
    proc.add(10, 1, "/usr/bin/zoom");
    fs::create_directories(proc.root() / "10" / "root");
    const fs::path fifo = proc.root() / "10" / "root" / ".flatpak-info";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    proc.add(20, 1, "/usr/bin/zoom");
    fs::create_directories(proc.root() / "20" / "root");
    std::ofstream(proc.root() / "elsewhere") << info;
    fs::create_symlink(proc.root() / "elsewhere", proc.root() / "20" / "root" / ".flatpak-info");
    proc.add(30, 1, "/usr/bin/zoom", true, info + "x=" + std::string(70 * 1024, 'x') + "\n");
    proc.add(40, 1, "/usr/bin/zoom", true, info);
    const ProcessTable table(proc.root());

    auto listed = std::async(std::launch::async, [&] {
        std::vector<std::optional<std::string>> ids;
        for (std::int32_t pid : {10, 20, 30, 40}) {
            const auto lineage = table.lineage(pid);
            ids.push_back(lineage.empty() ? std::optional<std::string>("unread") : lineage.front().flatpakID);
        }
        return ids;
    });
    if (listed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // lets the stuck reader go
        FAIL() << "reading a process stalled on a FIFO";
    }
    EXPECT_EQ(listed.get(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                                     "org.example.Planted"}));
}

TEST(AudioProcessListTest, RealProcConfirmsThisProcess)
{
    const ProcessTable table;
    const std::string self = fs::read_symlink("/proc/self/exe").filename();
    EXPECT_EQ(table.verifiedPID(std::to_string(::getpid()), self), ::getpid());
    EXPECT_EQ(table.verifiedPID(std::to_string(::getpid()), self + "x"), std::nullopt);
    const std::vector<ProcessIdentity> lineage = table.lineage(::getpid());
    ASSERT_FALSE(lineage.empty());
    EXPECT_EQ(lineage.front(), (ProcessIdentity{::getpid(), self, std::nullopt}));
    if (lineage.size() > 1) {
        EXPECT_EQ(lineage[1].pid, ::getppid());
    }
}

} // namespace
} // namespace pellomar
