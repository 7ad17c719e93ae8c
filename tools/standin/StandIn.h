#pragma once

#include "base/GObjectRef.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace pellomar {

class IdleConnectionReaper;

// A loopback HTTPS server that plays the studio's web application for development and tests.
// It serves on the thread-default main context of the thread that calls start(); handlers run there.
class StandIn {
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string path;  // as sent, still percent-encoded
        std::string query; // without the '?'; empty when there is none
        HeaderList headers; // in the order received
        std::string body;
        // What each "*" (one segment) and a final "**" (the rest) of the matching handler's pattern matched.
        std::vector<std::string> captures;

        // The first header of that name, compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
    };

    struct Reply {
        int status = 200;
        std::string contentType = "text/plain; charset=utf-8";
        std::string body;
        HeaderList headers; // added to the response as given (Set-Cookie, Location, ...)

        static Reply text(int status, std::string body);
        static Reply json(int status, std::string body);
        static Reply html(std::string body);
        // An empty reply that sends the client to `location`.
        static Reply redirect(int status, std::string location);
    };

    using Handler = std::function<Reply(const Request&)>;

    struct Options {
        std::filesystem::path dataFolder;   // keeps the certificate and its key between runs
        std::string host = "localhost";     // the host the certificate is made for and origin() names
        std::filesystem::path pagesFolder = defaultPagesFolder();
        // The file each request's method, path and headers go to, made anew at start(); none for no log.
        std::filesystem::path requestLog;
    };

    explicit StandIn(Options options);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Makes the certificate and key on first use (later starts reuse them), then listens on loopback.
    // Port 0 takes a free port. Throws std::runtime_error when either step fails.
    void start(int port);
    void stop();

    int port() const;
    std::string origin() const; // "https://" + host, with ":port" unless the port is 443
    std::filesystem::path certificatePath() const;
    std::filesystem::path keyPath() const;

    // A handler added later wins over an earlier one for the same request. The method matches exactly;
    // the pattern matches segment by segment, "*" standing for one segment and a final "**" for the rest.
    void addHandler(std::string method, std::string pathPattern, Handler handler);

    std::vector<Request> requests() const;
    void clearRequests();

    // The running server (null until start()), for routes that need more than a Handler: streamed request
    // bodies, replies that stall or never come.
    SoupServer* soupServer() const;
    // For such routes: a message's method, path, query and headers (no body, no captures), and a reply sent on it.
    static Request requestHead(SoupServerMessage* message);
    static void respond(SoupServerMessage* message, const Reply& reply);

    static std::filesystem::path defaultPagesFolder();
    // A page of defaultPagesFolder(), read whole; throws when it cannot be read.
    static std::string readPage(const std::string& name);

    // Exposed for tests: matches a path against a pattern, filling captures.
    static bool matchPath(std::string_view pattern, std::string_view path, std::vector<std::string>* captures);

private:
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
    };

    void ensureCertificate();
    Reply dispatch(Request& request);
    Reply homePage() const;
    void log(const Request& request) const;

    Options options_;
    GObjectRef<SoupServer> server_;
    std::unique_ptr<IdleConnectionReaper> reaper_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::unique_ptr<std::ofstream> requestLog_; // written under mutex_
    std::vector<Route> routes_;
    std::vector<Request> requests_;
};

} // namespace pellomar
