// Start-up time and resident memory of the client beside the web engine's own bare browser, on the same stand-in
// home page, in one run. Each side runs on a private X server and session bus that this benchmark starts, with a
// fresh home folder every time, so neither finds the other's caches.
//   app_ms, engine_ms, start_ratio: from the process's start to the home page's load event (median of the runs;
//   *_fastest_ms: the fastest run).
//   app_rss_mb, engine_rss_mb, rss_ratio: VmRSS of the browser and every process under it (its web and network
//   processes), 2 s after the page loaded. The proportional set sizes (*_pss_mb) count shared pages once.
// The client within 1.2x of the bare engine on both:
// Goal: * start_ratio <= 1.2
// Goal: * rss_ratio <= 1.2

#include "StandIn.h"
#include "base/DeploymentConfig.h"

#include "../tests/support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int repetitions = 5;
constexpr auto settleTime = 2s;
constexpr auto loadTimeout = 60s;
constexpr const char* loadedPath = "/bench/loaded";

// The environment a child starts with: this process's, with `changes` applied (an empty value removes it).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.count(name))
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty())
            result.push_back(name + "=" + value);
    return result;
}

// A child process in its own process group: every process it starts can be stopped with it.
class Child {
public:
    // `reportFd`, when given, is the child's descriptor 3; output goes to `log` (or nowhere).
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const fs::path& log = "/dev/null", int reportFd = -1)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (reportFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);

        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // False once the child itself has exited (what it started may still run).
    bool running()
    {
        if (pid_ <= 0 || exited_)
            return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            exited_ = true;
        return !exited_;
    }

    // Ends the whole process group: politely first, then for good. This process is the subreaper of everything
    // the child started, so processes orphaned by the child's exit are reaped here too.
    void stop()
    {
        if (pid_ <= 0 || stopped_)
            return;
        stopped_ = true;
        ::kill(-pid_, SIGTERM);
        if (!waitForGroup(Clock::now() + 5s)) {
            ::kill(-pid_, SIGKILL);
            waitForGroup(Clock::now() + 5s);
        }
    }

private:
    bool waitForGroup(Clock::time_point deadline)
    {
        for (;;) {
            while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
            }
            if (::kill(-pid_, 0) != 0 && errno == ESRCH)
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    pid_t pid_ = -1;
    Clock::time_point started_;
    bool exited_ = false;
    bool stopped_ = false;
};

// Reads one line that a child writes to its descriptor 3 (a display number, a bus address).
std::optional<std::string> readReport(int fd, std::chrono::seconds timeout)
{
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd poll{fd, POLLIN, 0};
        if (::poll(&poll, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            return std::nullopt;
        text.append(buffer, std::size_t(count));
        if (const auto end = text.find('\n'); end != std::string::npos)
            return text.substr(0, end);
    }
    return std::nullopt;
}

// A private X server and session bus, both gone with this object.
class Desktop {
public:
    explicit Desktop(const fs::path& folder)
    {
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        const std::string home = (folder / "home").string();
        // The session's own services (accessibility, file system) keep to this folder; no FUSE mount.
        std::map<std::string, std::string> changes{
            {"HOME", home},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
            {"GVFS_DISABLE_FUSE", "1"},
            // A media framework's plugin registry, made once by the first start: a desktop has one already, and a
            // fresh one in every home would charge its scan of the plugins to whichever browser loads it at start.
            {"GST_REGISTRY", (folder / "gstreamer-registry.bin").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
        };

        int displayPipe[2];
        if (::pipe2(displayPipe, O_CLOEXEC) != 0)
            return;
        x_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten",
                                            "tcp"},
                   environmentWith(changes), folder / "xvfb.log", displayPipe[1]);
        ::close(displayPipe[1]);
        const auto display = readReport(displayPipe[0], 30s);
        ::close(displayPipe[0]);
        if (!display || x_->pid() <= 0)
            return;
        changes["DISPLAY"] = ":" + *display;

        int busPipe[2];
        if (::pipe2(busPipe, O_CLOEXEC) != 0)
            return;
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                     environmentWith(changes), folder / "bus.log", busPipe[1]);
        ::close(busPipe[1]);
        const auto address = readReport(busPipe[0], 30s);
        ::close(busPipe[0]);
        if (!address || bus_->pid() <= 0)
            return;
        changes["DBUS_SESSION_BUS_ADDRESS"] = *address;
        changes_ = changes;
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // The environment of a browser on this desktop, with its own home and data folders under `home`.
    std::vector<std::string> browserEnvironment(const fs::path& home) const
    {
        auto changes = changes_;
        changes["HOME"] = home.string();
        changes["XDG_DATA_HOME"] = (home / ".local/share").string();
        changes["XDG_CACHE_HOME"] = (home / ".cache").string();
        changes["XDG_CONFIG_HOME"] = (home / ".config").string();
        changes["GDK_BACKEND"] = "x11";
        return environmentWith(changes);
    }

private:
    std::optional<Child> x_;
    std::optional<Child> bus_; // after the X server, so it stops first
    std::map<std::string, std::string> changes_;
    bool ready_ = false;
};

// The stand-in web application on its own thread, listening where this build's client looks for it. Its home
// page reports its load event back, which is when either browser has the page loaded.
class StandInServer {
public:
    StandInServer()
    {
        const DeploymentConfig config = DeploymentConfig::fromBuild();
        if (config.devCertificatePath.empty()) {
            error_ = "this build trusts no development certificate, so the client cannot load the stand-in";
            return;
        }
        std::promise<std::string> started;
        auto result = started.get_future();
        thread_ = std::thread([this, config, started = std::move(started)]() mutable { run(config, started); });
        error_ = result.get();
        if (!error_.empty()) {
            thread_.join();
            return;
        }
        origin_ = config.origin();
    }
    ~StandInServer()
    {
        if (!thread_.joinable())
            return;
        g_main_context_invoke(context_, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }

    const std::string& error() const { return error_; }
    std::string homePage() const { return origin_ + "/"; }

    // How many load reports have come so far.
    int loads() const
    {
        std::lock_guard lock(mutex_);
        return int(loads_.size());
    }
    // Waits for report number `count` (counted from 1) and answers when it came.
    std::optional<Clock::time_point> waitForLoad(int count, Clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        if (!loaded_.wait_until(lock, deadline, [&] { return int(loads_.size()) >= count; }))
            return std::nullopt;
        return loads_[std::size_t(count) - 1];
    }

private:
    void run(const DeploymentConfig& config, std::promise<std::string>& started)
    {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        {
            StandIn::Options options;
            options.dataFolder = fs::path(config.devCertificatePath).parent_path();
            options.host = config.appHost;
            StandIn standIn(options);
            const std::string page = readHomePage(options.pagesFolder / "home.html");
            standIn.addHandler("GET", "/", [page](const StandIn::Request&) { return StandIn::Reply::html(page); });
            standIn.addHandler("POST", loadedPath, [this](const StandIn::Request&) {
                {
                    std::lock_guard lock(mutex_);
                    loads_.push_back(Clock::now());
                }
                loaded_.notify_all();
                return StandIn::Reply::text(204, "");
            });
            std::string failure;
            // Another stand-in (a `make run`) may hold the port for a while.
            for (int attempt = 0;; ++attempt) {
                try {
                    standIn.start(config.appPort);
                    break;
                } catch (const std::exception& error) {
                    if (attempt == 30) {
                        failure = std::string("the stand-in could not listen: ") + error.what();
                        break;
                    }
                }
                std::this_thread::sleep_for(1s);
            }
            if (page.empty())
                failure = "the stand-in's home page was not found";
            started.set_value(failure);
            if (failure.empty())
                g_main_loop_run(loop_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // The stand-in's home page, which reports its load event.
    static std::string readHomePage(const fs::path& path)
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        std::string page = text.str();
        const std::string beacon = std::string("<script>addEventListener(\"load\", () => fetch(\"") + loadedPath +
                                   "\", {method: \"POST\"}));</script>\n";
        const auto end = page.rfind("</body>");
        if (page.empty() || end == std::string::npos)
            return {};
        page.insert(end, beacon);
        return page;
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::string origin_;
    std::string error_;
    mutable std::mutex mutex_;
    std::condition_variable loaded_;
    std::vector<Clock::time_point> loads_;
};

// The processes under `pid` (threads' children included), and `pid` itself.
std::vector<pid_t> processTree(pid_t pid)
{
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", error)) {
            std::ifstream children(task.path() / "children");
            pid_t child;
            while (children >> child)
                tree.push_back(child);
        }
    }
    return tree;
}

// A "Name:   N kB" field of a /proc file, in kB; 0 when absent.
long procFieldKB(const fs::path& path, const std::string& field)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

struct Sample {
    double startMs = 0;
    double rssMB = 0;
    double pssMB = 0;
    double processes = 0;
};

struct Side {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Sample> samples;
};

std::string logTail(const fs::path& log)
{
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    std::string all = text.str();
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

// One start of a browser on the home page: how long until it loaded, and how much memory it holds then.
std::optional<Sample> measure(const Side& side, const Desktop& desktop, StandInServer& server, const fs::path& folder,
                              std::string& error)
{
    TemporaryFolder home{"home", folder};
    const fs::path log = folder / (side.name + ".log");
    const int loadsBefore = server.loads();
    Child browser(side.arguments, desktop.browserEnvironment(home.path()), log);
    if (browser.pid() <= 0) {
        error = side.name + " could not be started";
        return std::nullopt;
    }
    std::optional<Clock::time_point> loaded;
    while (!loaded && browser.running() && Clock::now() < browser.started() + loadTimeout)
        loaded = server.waitForLoad(loadsBefore + 1, Clock::now() + 100ms);
    if (!loaded) {
        error = side.name + " did not load the home page: " + logTail(log);
        return std::nullopt;
    }
    Sample sample;
    sample.startMs = std::chrono::duration<double, std::milli>(*loaded - browser.started()).count();
    std::this_thread::sleep_for(settleTime);
    if (!browser.running()) {
        error = side.name + " exited after loading the page: " + logTail(log);
        return std::nullopt;
    }
    for (pid_t pid : processTree(browser.pid())) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        sample.rssMB += double(procFieldKB(proc / "status", "VmRSS")) / 1024;
        sample.pssMB += double(procFieldKB(proc / "smaps_rollup", "Pss")) / 1024;
        ++sample.processes;
    }
    browser.stop();
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double medianOf(const Side& side, double Sample::*field)
{
    std::vector<double> values;
    for (const Sample& sample : side.samples)
        values.push_back(sample.*field);
    return median(values);
}

double fastestStart(const Side& side)
{
    double fastest = side.samples.front().startMs;
    for (const Sample& sample : side.samples)
        fastest = std::min(fastest, sample.startMs);
    return fastest;
}

void BM_BrowserStartup(benchmark::State& state)
{
    // Processes orphaned when a browser exits come back here to be reaped, not to init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::access(PELLOMAR_ENGINE_BROWSER, X_OK) != 0) {
        state.SkipWithError("the engine's own browser is missing: " PELLOMAR_ENGINE_BROWSER);
        return;
    }
    TemporaryFolder folder{"pellomar-bench-startup"};
    StandInServer server;
    if (!server.error().empty()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    Desktop desktop(folder.path() / "desktop");
    if (!desktop.ready()) {
        state.SkipWithError("no private X server and session bus (Xvfb, dbus-daemon)");
        return;
    }
    Side app{"app", {PELLOMAR_APP_BINARY}, {}};
    Side engine{"engine", {PELLOMAR_ENGINE_BROWSER, "--ignore-tls-errors", server.homePage()}, {}};

    for (auto _ : state) {
        std::string error;
        // One start of each first, untimed: the libraries come into the page cache and the session's services
        // start, for both alike. Then the two alternate.
        for (int round = -1; round < repetitions && error.empty(); ++round) {
            for (Side* side : {&app, &engine}) {
                auto sample = measure(*side, desktop, server, folder.path(), error);
                if (!sample)
                    break;
                if (round >= 0)
                    side->samples.push_back(*sample);
            }
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        const double appMs = medianOf(app, &Sample::startMs);
        const double engineMs = medianOf(engine, &Sample::startMs);
        const double appRSS = medianOf(app, &Sample::rssMB);
        const double engineRSS = medianOf(engine, &Sample::rssMB);
        const double appPSS = medianOf(app, &Sample::pssMB);
        const double enginePSS = medianOf(engine, &Sample::pssMB);
        state.SetIterationTime(appMs / 1000);
        state.counters["app_ms"] = appMs;
        state.counters["engine_ms"] = engineMs;
        state.counters["start_ratio"] = appMs / engineMs;
        // A busy machine only ever adds to a start, so the fastest of the runs shows it least.
        state.counters["app_fastest_ms"] = fastestStart(app);
        state.counters["engine_fastest_ms"] = fastestStart(engine);
        state.counters["app_rss_mb"] = appRSS;
        state.counters["engine_rss_mb"] = engineRSS;
        state.counters["rss_ratio"] = appRSS / engineRSS;
        state.counters["app_pss_mb"] = appPSS;
        state.counters["engine_pss_mb"] = enginePSS;
        state.counters["app_processes"] = medianOf(app, &Sample::processes);
        state.counters["engine_processes"] = medianOf(engine, &Sample::processes);
    }
}
BENCHMARK(BM_BrowserStartup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pellomar
