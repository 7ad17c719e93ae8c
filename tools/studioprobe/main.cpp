// pellomar-studio-probe: asks the studio services what the page would ask them, and prints the answers. For a
// person trying the file-server share and the device calendars without the web page.
//
//   pellomar-studio-probe status           is the file server reachable, and is its share mounted?
//   pellomar-studio-probe connect          mount the share (signing in if needed) and print its mount point
//   pellomar-studio-probe reveal PATH      resolve a project folder on the share and verify it for revealing
//   pellomar-studio-probe calendar FROM TO read the device calendars (FROM/TO: Unix milliseconds or YYYY-MM-DD)
//
// The file server is this build's deployment setting. "reveal" prints the verified folder rather than opening a
// file manager window.

#include "base/DeploymentConfig.h"
#include "base/async/Async.h"
#include "platform/DesktopWorkspace.h"
#include "studio/DeviceCalendarCoordinator.h"
#include "studio/EventKitCalendarReader.h"
#include "studio/ServerShare.h"

#include <gtk/gtk.h>
#include <unicode/timezone.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace {

using namespace pellomar;
namespace policy = ToolsBridgePolicy;

[[noreturn]] void usage(const std::string& problem)
{
    std::cerr << "pellomar-studio-probe: " << problem << "\n"
              << "usage: pellomar-studio-probe status | connect | reveal PATH | calendar FROM TO\n"
              << "       FROM and TO are Unix milliseconds or dates YYYY-MM-DD (UTC midnight)\n";
    std::exit(2);
}

std::optional<std::int64_t> parseTime(const std::string& text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size())
        return value;
    std::smatch date;
    static const std::regex pattern(R"((\d{4})-(\d{2})-(\d{2}))");
    if (!std::regex_match(text, date, pattern))
        return std::nullopt;
    g_autoptr(GDateTime) time =
        g_date_time_new_utc(std::stoi(date[1]), std::stoi(date[2]), std::stoi(date[3]), 0, 0, 0);
    if (!time)
        return std::nullopt;
    return g_date_time_to_unix(time) * 1000;
}

// Runs `task` on the main loop (where dialogs show) until it ends; its exit status.
int runOnMainLoop(Task<int> task)
{
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = 1;
    auto body = [](Task<int> work, int* result, GMainLoop* done) -> Task<void> {
        try {
            *result = co_await std::move(work);
        } catch (const std::exception& error) {
            std::cout << "failed: " << error.what() << "\n";
            *result = 1;
        }
        g_main_loop_quit(done);
    };
    spawn(body(std::move(task), &status, loop), "studio probe");
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return status;
}

void printMount(const std::optional<ServerShare::VerifiedMount>& mount)
{
    if (!mount) {
        std::cout << "mounted: no\n";
        return;
    }
    std::cout << "mounted: yes\nmount point: " << mount->mountPoint << "\nfile-system id: " << mount->fsid0 << ", "
              << mount->fsid1 << "\n";
}

Task<int> status(ServerShare& share, DeploymentConfig config)
{
    const ServerShare::Status answer = co_await share.status();
    std::cout << "server: " << policy::studioServerHost(config) << ":" << policy::studioServerPort(config)
              << ", share " << policy::studioServerShare << "\nreachable: " << (answer.reachable ? "yes" : "no")
              << "\n";
    printMount(answer.mount);
    co_return 0;
}

Task<int> connect(ServerShare& share)
{
    const ServerShare::VerifiedMount mount = co_await share.connect();
    printMount(mount);
    co_return 0;
}

Task<int> reveal(ServerShare& share, std::string path)
{
    const ServerShare::ResolvedFolder resolved = co_await share.resolveProjectFolder(path);
    std::cout << "resolved: " << resolved.folder.url << "\ndevice: " << resolved.folder.device
              << "\ninode: " << resolved.folder.inode << "\n";
    if (const auto& server = resolved.serverIdentity) {
        std::cout << "server inode: " << server->inode << "\n";
        if (server->modifiedMicroseconds)
            std::cout << "server modified: " << *server->modifiedMicroseconds << " µs\n";
        if (server->changedMicroseconds)
            std::cout << "server changed: " << *server->changedMicroseconds << " µs\n";
    }
    const std::optional<std::string> verified = co_await share.verifyBeforeFinderHandoff(resolved);
    if (!verified) {
        std::cout << "verified: no (" << ServerShare::Failure(ServerShare::Failure::Kind::cannotOpenFinder).what()
                  << ")\n";
        co_return 1;
    }
    std::cout << "verified: " << *verified << "\n";
    g_autofree char* folder = g_filename_from_uri(verified->c_str(), nullptr, nullptr);
    if (!folder) {
        std::cout << ServerShare::Failure(ServerShare::Failure::Kind::cannotOpenFinder).what() << "\n";
        co_return 1;
    }
    DesktopWorkspace().revealInFileManager(folder);
    // The file manager is asked from the main loop: give it a moment before the probe ends.
    co_await sleepFor(std::chrono::seconds(2));
    std::cout << "revealed in the file manager\n";
    co_return 0;
}

int calendar(const DeploymentConfig& config, std::int64_t fromMs, std::int64_t toMs)
{
    Json payload{{"fromMs", fromMs}, {"toMs", toMs}, {"ask", true}};
    const std::optional<DeviceCalendarRequest> request = policy::deviceCalendarRequest(payload);
    if (!request)
        usage("Invalid calendar request.");
    DeviceCalendarCoordinator coordinator(
        std::make_shared<EventKitCalendarReader>(SettingsStore::standard(config.applicationID)));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = 1;
    coordinator.submit(*request, std::nullopt, [&](const DeviceCalendarCoordinator::Outcome& outcome) {
        if (const auto* failure = std::get_if<DeviceCalendar::Failure>(&outcome)) {
            std::cout << "failed: " << failure->what() << "\n";
        } else {
            const auto& success = std::get<DeviceCalendarCoordinator::Success>(outcome);
            const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
            std::cout << DeviceCalendar::reply(success.access, success.batch, request->skipCalendars, *zone).dump(2)
                      << "\n";
            status = 0;
        }
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage("no command");
    const std::string command = argv[1];
    // Only the commands that may show a dialog (the sign-in, the calendar consent) need a display.
    if (command != "status")
        gtk_init(&argc, &argv);
    const DeploymentConfig config = DeploymentConfig::fromBuild();
    if (command == "calendar") {
        if (argc != 4)
            usage("calendar needs FROM and TO");
        const std::optional<std::int64_t> from = parseTime(argv[2]);
        const std::optional<std::int64_t> to = parseTime(argv[3]);
        if (!from || !to)
            usage("FROM and TO are Unix milliseconds or YYYY-MM-DD");
        return calendar(config, *from, *to);
    }
    ServerShare share(config);
    if (command == "status" && argc == 2)
        return runOnMainLoop(status(share, config));
    if (command == "connect" && argc == 2)
        return runOnMainLoop(connect(share));
    if (command == "reveal" && argc == 3)
        return runOnMainLoop(reveal(share, argv[2]));
    usage("unknown command or wrong arguments");
}
