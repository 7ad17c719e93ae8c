// pellomar-standin [--data DIR] [--port N] [--update-version V]
// Serves the stand-in web application on loopback until SIGINT or SIGTERM. DIR/ready appears once it listens;
// DIR/requests.log holds each request's method, path and headers (cookies and credentials left out).
// The update feed offers version V (default: this build's own), signed with the development update key.
#include "MinutesRoutes.h"
#include "StandIn.h"
#include "UpdateRoutes.h"
#include "WindowRoutes.h"

#include "base/DeploymentConfig.h"

#include <glib-unix.h>
#include <glib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int usage(const char* message)
{
    if (message)
        std::fprintf(stderr, "pellomar-standin: %s\n", message);
    std::fprintf(stderr, "usage: pellomar-standin [--data DIR] [--port N] [--update-version V]\n");
    return 2;
}

bool parsePort(const char* text, int& port)
{
    const char* end = text + std::strlen(text);
    auto [rest, error] = std::from_chars(text, end, port);
    return error == std::errc() && rest == end && port >= 0 && port <= 65535;
}

} // namespace

int main(int argc, char** argv)
{
    const auto config = pellomar::DeploymentConfig::fromBuild();
    std::filesystem::path data = PELLOMAR_STANDIN_DATA;
    int port = config.appPort;
    std::string updateVersion = PELLOMAR_VERSION;

    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            usage(nullptr);
            return 0;
        }
        if (i + 1 >= argc)
            return usage(("missing value for " + option).c_str());
        if (option == "--data")
            data = argv[++i];
        else if (option == "--port") {
            if (!parsePort(argv[++i], port))
                return usage("--port takes a number from 0 to 65535");
        } else if (option == "--update-version")
            updateVersion = argv[++i];
        else
            return usage(("unknown option " + option).c_str());
    }

    const auto ready = data / "ready";
    std::filesystem::remove(ready);

    // The requests go to a file, not the terminal, which `make run` shares with the client's own messages.
    const auto requestLog = std::filesystem::absolute(data / "requests.log");
    pellomar::StandIn::Options options;
    options.dataFolder = data;
    options.host = config.appHost;
    options.requestLog = requestLog;
    pellomar::StandIn standIn(options);
    try {
        standIn.start(port);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pellomar-standin: %s\n", failure.what());
        return 1;
    }
    std::printf("pellomar-standin: logs the requests it serves to %s\n", requestLog.c_str());
    std::fflush(stdout);

    pellomar::MinutesRoutes minutes(standIn, data / "minutes");
    pellomar::WindowRoutes window(standIn);

    pellomar::UpdateRoutes updates(standIn);
    standIn.addHandler("GET", "/download", [](const pellomar::StandIn::Request&) {
        return pellomar::StandIn::Reply::html("<!doctype html><title>Download Pellomar</title><h1>Download Pellomar</h1>");
    });
    if (const std::filesystem::path key = PELLOMAR_STANDIN_UPDATE_KEY; !key.empty() && std::filesystem::exists(key)) {
        try {
            updates.publish(pellomar::UpdateRoutes::SigningKey::fromFile(key), updateVersion,
                            standIn.origin() + "/download");
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "pellomar-standin: no update feed: %s\n", failure.what());
        }
    }

    // Written whole under another name first, so a waiting script never reads half of it.
    {
        const auto temporary = data / "ready.new";
        std::ofstream(temporary) << standIn.origin() << "\n";
        std::filesystem::rename(temporary, ready);
    }
    std::printf("pellomar-standin: serving %s/ (certificate %s)\n", standIn.origin().c_str(),
                standIn.certificatePath().c_str());
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    standIn.stop();
    std::error_code ignored;
    std::filesystem::remove(ready, ignored);
    return 0;
}
