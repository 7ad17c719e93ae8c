#pragma once

// The Minutes upload protocol of the stand-in web application:
//   POST /api/projects/<code>/minutes/recordings?...  one audio part, its body streamed to a file
//   GET  /api/projects/<code>                          the project, listing its minutes recordings
//   GET  /cdn-cgi/access/login                         the access gateway: sets the authorization cookie
// Without the authorization cookie the first two redirect to the gateway's login, as the real gateway does.
// For the stand-in's own pages, open to anyone:
//   GET  /api/projects                                 the stand-in's projects ({"projects": [{code, name}]})
//   GET  /api/session                                  who the gateway's cookie signs in ({"signedIn", "user"})
//   GET  /received                                     the page "Received": the parts held, per project
//   GET  /api/received                                 what that page lists, as JSON
//   GET  /received/parts/<recording id>.m4a            one part's audio
// Tests script the next replies (a status and body, a redirect, a stall, no reply) and read what was received.

#include "StandIn.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar {

class MinutesRoutes {
public:
    // What the next request of a kind gets instead of the normal answer.
    struct Script {
        enum class Kind { reply, stall, stallAfterBytes, noReply };

        Kind kind = Kind::reply;
        StandIn::Reply reply;
        std::uint64_t afterBytes = 0;
        bool repliesAfterStall = false; // a stallAfter that answers `reply` once resumed

        static Script respond(StandIn::Reply reply);
        static Script redirect(int status, std::string location);
        // The headers are read, then nothing more; no reply is ever sent.
        static Script stall();
        // That much of the body is read (in whole chunks), then nothing more; once resumed, the rest is read and
        // the part answered normally, or with `then`.
        static Script stallAfter(std::uint64_t bytes, std::optional<StandIn::Reply> then = std::nullopt);
        // The whole request is read, then the connection is closed without a reply.
        static Script noReply();
    };

    // One request as it arrived.
    struct Received {
        std::string method;
        std::string path;  // as sent
        std::string query; // as sent, without "?"
        StandIn::HeaderList headers;
        std::uint64_t bodyBytes = 0;
        bool complete = false;      // the whole body arrived
        bool finished = false;      // the exchange is over (answered, dropped or broken off)
        std::filesystem::path file; // where a part's body went
    };

    struct Recording {
        std::string projectCode;
        std::string id;
        std::optional<std::string> noteID;
        std::string status; // "processing", "done" or "failed"
        std::string clientRecordingID = {}; // the part's "clientRecordingId"; a repeat gets this recording again
    };

    // A project of the stand-in's, offered by its home page.
    struct Project {
        std::string code;
        std::string name;
    };

    // A part the stand-in made a recording of, as the page "Received" lists it.
    struct HeldPart {
        std::string projectCode;
        std::string recordingID;
        std::string noteID;
        std::string name;                 // the part's "name"
        std::optional<std::string> title; // its "title", when sent
        std::uint64_t bytes = 0;
        std::optional<double> durationSeconds; // the "duration" the client sent
        std::filesystem::path file;
    };

    static constexpr std::string_view cookieName = "CF_Authorization";
    static constexpr std::string_view loginPath = "/cdn-cgi/access/login";
    static constexpr std::string_view receivedPath = "/received";

    // Named so that the call prompt's texts show how they fit: a short name, a long one, one with accents.
    static const std::vector<Project>& projects();

    // Serves on `standIn`, which must have been started and must outlive this; parts go into `partsFolder`
    // (created). One at a time per stand-in: ending it removes the Minutes paths' handlers.
    MinutesRoutes(StandIn& standIn, std::filesystem::path partsFolder);
    ~MinutesRoutes();
    MinutesRoutes(const MinutesRoutes&) = delete;
    MinutesRoutes& operator=(const MinutesRoutes&) = delete;

    // Queued: each part POST (or project GET) takes the next script of its kind.
    void scriptUpload(Script script);
    void scriptPoll(Script script);
    // Lets every stalled request go on reading (a stall that ends by itself never answers, though).
    void resumeStalled();
    // Lets the stalled requests that `which` picks go on; the others stay stalled.
    void resumeStalled(const std::function<bool(const Received&)>& which);
    // The most part POSTs and project GETs that were open at once (from their heads to their ends).
    std::size_t peakOpenExchanges() const;

    std::vector<Received> uploads() const;
    std::vector<Received> polls() const;
    std::vector<Recording> recordings() const;
    // In the order received.
    std::vector<HeldPart> held() const;
    // Adds a recording, or replaces the one with the same project and id.
    void setRecording(Recording recording);

    // The gateway's token for a user: header.payload.signature, URL-safe Base64, payload {"iss","sub","exp"}.
    // Nothing checks the signature.
    static std::string accessToken(std::string_view issuer, std::string_view subject, std::int64_t expires);

private:
    struct State;
    struct PartExchange;
    StandIn& standIn_;
    std::shared_ptr<State> state_;
};

} // namespace pellomar
