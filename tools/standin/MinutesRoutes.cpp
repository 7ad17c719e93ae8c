#include "MinutesRoutes.h"

#include "base/GObjectRef.h"
#include "base/Json.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace pellomar {
namespace {

constexpr const char* projectsPrefix = "/api/projects";

// Splits at slashes after dropping one leading slash. An empty segment in the middle is kept, but
// a single trailing slash adds none: "/a//b" gives "a", "", "b", and "/a/" gives just "a".
std::vector<std::string> segments(std::string_view path)
{
    std::vector<std::string> parts;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    while (!path.empty()) {
        auto slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// The project code of "/api/projects/<code>" (poll) or "/api/projects/<code>/minutes/recordings" (part).
std::optional<std::string> projectOf(std::string_view path, bool recordings)
{
    auto parts = segments(path);
    // The count has to match exactly, so "/api/projects/P-1/minutes" with its four segments is
    // neither a poll nor a part.
    const std::size_t size = recordings ? 5 : 3;
    if (parts.size() != size || parts[0] != "api" || parts[1] != "projects" || parts[2].empty())
        return std::nullopt;
    if (recordings && (parts[3] != "minutes" || parts[4] != "recordings"))
        return std::nullopt;
    return parts[2];
}

// Standard base64 with the two characters that are special in URLs exchanged and the padding
// removed, as JSON web tokens use it. A single byte, which standard base64 writes as two
// characters and "==", comes out as two characters.
std::string base64url(std::string_view bytes)
{
    g_autofree gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = encoded;
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// The access cookie's value in a Cookie header.
std::optional<std::string> accessCookie(std::string_view header)
{
    // The equals sign belongs to the prefix, so a cookie whose name merely begins with cookieName
    // does not match.
    const std::string prefix = std::string(MinutesRoutes::cookieName) + "=";
    std::string_view rest(header);
    while (!rest.empty()) {
        auto end = rest.find(';');
        auto piece = rest.substr(0, end);
        // Cookies are separated by a semicolon and a space, so pieces after the first begin with a
        // space.
        while (piece.starts_with(' '))
            piece.remove_prefix(1);
        if (piece.starts_with(prefix))
            return std::string(piece.substr(prefix.size()));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool hasAccessCookie(SoupServerMessage* message)
{
    // The header is null when the client sent no cookies. Only the cookie's presence counts here;
    // its value is not looked at, and even an empty one is enough.
    const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Cookie");
    return header && accessCookie(header);
}

// The subject of a gateway token, read without checking anything else.
std::optional<std::string> tokenSubject(const std::string& token)
{
    // The payload lies between the first and the second dot; a text with fewer than two dots has
    // no subject.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    std::string payload = token.substr(first + 1, second - first - 1);
    // Undoes base64url: the two characters are changed back and the padding is restored to a
    // multiple of four. A payload of 6 characters gets two "=", one of 8 gets none.
    for (char& c : payload)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (payload.size() % 4)
        payload += '=';
    gsize size = 0;
    g_autofree guchar* bytes = g_base64_decode(payload.c_str(), &size);
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes), size), 16384);
    if (!parsed)
        return std::nullopt;
    return json::asString(json::member(*parsed.value, "sub"));
}

Json projectsJson()
{
    Json list = Json::array();
    for (const auto& project : MinutesRoutes::projects())
        list.push_back(Json{{"code", project.code}, {"name", project.name}});
    return Json{{"projects", list}};
}

// Per project (the stand-in's own first, then any other that received parts), its takes newest first: the parts
// sent to one note make one take.
Json receivedJson(const std::vector<MinutesRoutes::HeldPart>& held)
{
    // A copy, because projects that are only known from received parts are added below, with their
    // code serving as the name.
    std::vector<MinutesRoutes::Project> listed = MinutesRoutes::projects();
    for (const auto& part : held) {
        const bool known = std::any_of(listed.begin(), listed.end(),
                                       [&](const MinutesRoutes::Project& p) { return p.code == part.projectCode; });
        if (!known)
            listed.push_back({part.projectCode, part.projectCode});
    }
    Json projects = Json::array();
    for (const auto& project : listed) {
        std::vector<std::string> notes;
        // Walking backwards puts the note with the latest part first. For parts sent to notes A,
        // B, A the order is A, B. Inside a take the parts stay in the order of arrival, since the
        // loop below runs forwards.
        for (auto part = held.rbegin(); part != held.rend(); ++part)
            if (part->projectCode == project.code && std::find(notes.begin(), notes.end(), part->noteID) == notes.end())
                notes.push_back(part->noteID);
        Json takes = Json::array();
        for (const auto& note : notes) {
            Json parts = Json::array();
            std::uint64_t bytes = 0;
            double duration = 0;
            // Set by the time it is used: each note in the list came from a held part of this same
            // project. The take gets its name and title from that earliest part.
            const MinutesRoutes::HeldPart* first = nullptr;
            for (const auto& part : held) {
                if (part.projectCode != project.code || part.noteID != note)
                    continue;
                if (!first)
                    first = &part;
                bytes += part.bytes;
                // A part without a duration adds nothing to the sum, so the take's total covers
                // just the parts that stated one.
                duration += part.durationSeconds.value_or(0);
                parts.push_back(Json{{"recordingId", part.recordingID},
                                     {"bytes", part.bytes},
                                     {"durationSeconds", part.durationSeconds ? Json(*part.durationSeconds) : Json()},
                                     {"url", std::string(MinutesRoutes::receivedPath) + "/parts/" + part.recordingID + ".m4a"}});
            }
            takes.push_back(Json{{"noteId", note},
                                 {"name", first->name},
                                 {"title", first->title ? Json(*first->title) : Json()},
                                 {"parts", parts},
                                 {"bytes", bytes},
                                 {"durationSeconds", duration}});
        }
        projects.push_back(Json{{"code", project.code}, {"name", project.name}, {"takes", takes}});
    }
    return Json{{"projects", projects}};
}

// Finds the first item of that name whose value can be unescaped. Percent escapes are decoded, so
// "noteId=a%20b" gives "a b", but a plus sign stays a plus sign. Items without "=" are passed
// over, and names are compared as they were sent.
std::optional<std::string> queryValue(const std::string& query, std::string_view name)
{
    std::string_view rest(query);
    while (!rest.empty()) {
        auto end = rest.find('&');
        auto item = rest.substr(0, end);
        auto equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == name) {
            g_autofree char* value = g_uri_unescape_segment(item.data() + equals + 1, item.data() + item.size(), nullptr);
            if (value)
                return std::string(value);
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// A whole number of seconds, as the client sends a part's duration.
std::optional<double> durationOf(const std::optional<std::string>& text)
{
    // At most nine characters, all of them digits, so the conversion below can neither fail nor
    // overflow. "90" gives 90, while "1.5", "-3" and an empty text give none.
    if (!text || text->empty() || text->size() > 9 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return g_ascii_isdigit(c); }))
        return std::nullopt;
    return std::stod(*text);
}

// Takes over the request's head only. The body's size, its file and the progress marks are filled
// in later by the handlers, through the entry's index.
MinutesRoutes::Received receivedOf(SoupServerMessage* message)
{
    StandIn::Request head = StandIn::requestHead(message);
    MinutesRoutes::Received received;
    received.method = std::move(head.method);
    received.path = std::move(head.path);
    received.query = std::move(head.query);
    received.headers = std::move(head.headers);
    return received;
}

// Closes the connection without a reply. A taken-over connection is no longer the server's, so it never
// reports the exchange as finished: the caller marks it.
void hangUp(SoupServerMessage* message)
{
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (!stream)
        return;
    // Stealing the connection hands its reference to the caller, so it has to be released here
    // after closing.
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
}

StandIn::Reply toLogin(const std::string& origin)
{
    return StandIn::Reply::redirect(302, origin + std::string(MinutesRoutes::loginPath));
}

} // namespace

// Shared by the handlers through shared pointers, so an exchange still under way can outlive the
// MinutesRoutes object. The member functions do not lock: their callers hold the mutex. The
// folder, origin, server and signal handler are set during construction and not changed
// afterwards.
struct MinutesRoutes::State {
    mutable std::mutex mutex;
    std::filesystem::path folder;
    std::string origin;
    std::deque<Script> uploadScripts;
    std::deque<Script> pollScripts;
    // Entries here and in polls are only ever appended. Messages remember an index into them,
    // which stays right when a growing vector moves its contents; a pointer would not.
    std::vector<Received> uploads;
    std::vector<Received> polls;
    std::vector<Recording> recordings;
    std::vector<HeldPart> held;
    // The references keep paused messages alive until they are resumed.
    std::vector<GObjectRef<SoupServerMessage>> stalled;
    // Uploads and polls that have begun and not yet ended, counted together; peakOpen is the
    // highest value this reached.
    std::size_t open = 0;
    std::size_t peakOpen = 0;
    // Given to each upload that brings the cookie. The same number names its file and its
    // recording, and its note when the client sent none.
    std::uint64_t nextNumber = 1;
    SoupServer* server = nullptr;
    gulong requestStarted = 0;

    // Scripts are used up in the order they were queued, one for each request. None means the
    // request gets the normal treatment.
    std::optional<Script> next(std::deque<Script>& scripts)
    {
        if (scripts.empty())
            return std::nullopt;
        Script script = std::move(scripts.front());
        scripts.pop_front();
        return script;
    }

    void opened() { peakOpen = std::max(peakOpen, ++open); }
    void closed()
    {
        // The count is unsigned, so going below zero would wrap round to a huge number.
        if (open > 0)
            --open;
    }

    // The request a message is; none for one of no Minutes route.
    Received* receivedFor(SoupServerMessage* message);

    // The message is kept before it is paused, so resumeStalled can find it. Nothing in the
    // exchange moves on until then.
    void stall(SoupServerMessage* message)
    {
        stalled.push_back(GObjectRef<SoupServerMessage>::retain(message));
        soup_server_message_pause(message);
    }
};

// One part POST from its headers to its end.
struct MinutesRoutes::PartExchange {
    // Held by the message's data, so the chunk handler still has its state after the routes are
    // gone.
    std::shared_ptr<State> state;
    std::size_t index = 0;
    std::uint64_t number = 0;
    std::optional<MinutesRoutes::Script> script;
    // Open from the early handler until the normal handler has the whole body. The destructor
    // closes it when the exchange breaks off before that.
    FILE* file = nullptr;
    // Makes a stall happen only once, so a resumed upload is not paused again by its next chunk.
    bool stalled = false;

    ~PartExchange()
    {
        if (file)
            std::fclose(file);
    }
};

namespace {

// Names under which a message carries its upload or poll data. A message of any other route has
// neither, which is how the shared signal handler tells them apart.
constexpr const char* partKey = "pellomar-minutes-part";
constexpr const char* pollKey = "pellomar-minutes-poll";

} // namespace

// The pointer leads into a vector that may move when the next request is added, so use it only
// while holding the mutex.
MinutesRoutes::Received* MinutesRoutes::State::receivedFor(SoupServerMessage* message)
{
    if (auto* part = static_cast<PartExchange*>(g_object_get_data(G_OBJECT(message), partKey)))
        return &uploads[part->index];
    if (auto* poll = static_cast<std::size_t*>(g_object_get_data(G_OBJECT(message), pollKey)))
        return &polls[*poll];
    return nullptr;
}

const std::vector<MinutesRoutes::Project>& MinutesRoutes::projects()
{
    static const std::vector<Project> list{
        {"P-1", "Harbour House"},
        {"P-2", "Kingsgate Primary School: New Sports Hall, Library and Landscaped Courtyard (Phase 2)"},
        {"P-3", "Café Lumière, Rue de l’Église"},
    };
    return list;
}

MinutesRoutes::Script MinutesRoutes::Script::respond(StandIn::Reply reply)
{
    return Script{Kind::reply, std::move(reply), 0};
}

MinutesRoutes::Script MinutesRoutes::Script::redirect(int status, std::string location)
{
    return respond(StandIn::Reply::redirect(status, std::move(location)));
}

MinutesRoutes::Script MinutesRoutes::Script::stall() { return Script{Kind::stall, {}, 0}; }

// Pauses an upload once at least that many bytes have arrived. After resuming, the reply in `then`
// is sent; without one the part is recorded as usual. A body that stays shorter never pauses, but
// still gets the reply.
MinutesRoutes::Script MinutesRoutes::Script::stallAfter(std::uint64_t bytes, std::optional<StandIn::Reply> then)
{
    Script script{Kind::stallAfterBytes, {}, bytes};
    if (then) {
        script.reply = std::move(*then);
        script.repliesAfterStall = true;
    }
    return script;
}

// An upload is read to its end before the connection is closed, so the client has sent everything
// and learns nothing about the outcome.
MinutesRoutes::Script MinutesRoutes::Script::noReply() { return Script{Kind::noReply, {}, 0}; }

std::string MinutesRoutes::accessToken(std::string_view issuer, std::string_view subject, std::int64_t expires)
{
    const std::string payload =
        json::dump(Json{{"iss", std::string(issuer)}, {"sub", std::string(subject)}, {"exp", expires}});
    // Has the three dotted parts of a signed token, so tokenSubject can read the middle one. The
    // last part is a fixed text, not computed from the other two.
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(payload) + "." + base64url("stand-in");
}

MinutesRoutes::MinutesRoutes(StandIn& standIn, std::filesystem::path partsFolder)
    : standIn_(standIn), state_(std::make_shared<State>())
{
    SoupServer* server = standIn.soupServer();
    if (!server)
        throw std::logic_error("start the stand-in before adding the Minutes routes");
    // An existing folder is accepted; a new one is open to its owner only.
    if (g_mkdir_with_parents(partsFolder.c_str(), 0700) != 0)
        throw std::runtime_error("cannot create " + partsFolder.string());
    state_->folder = std::move(partsFolder);
    state_->origin = standIn.origin();
    state_->server = server;

    // The gateway: signs the developer in for a day. The cookie lasts as long as its token, so a relaunched
    // client is still signed in, as behind the real gateway.
    const std::string origin = standIn.origin();
    standIn.addHandler("GET", std::string(loginPath), [origin](const StandIn::Request&) {
        constexpr std::int64_t lifetime = 24 * 3600;
        const auto expires = static_cast<std::int64_t>(std::time(nullptr)) + lifetime;
        const std::string cookie = std::string(cookieName) + "=" + accessToken(origin, "developer", expires) +
                                   "; Path=/; Max-Age=" + std::to_string(lifetime) + "; Secure; HttpOnly; SameSite=Lax";
        return StandIn::Reply{302, "text/plain; charset=utf-8", "", {{"Set-Cookie", cookie}, {"Location", "/"}}};
    });
    standIn.addHandler("GET", "/api/session", [](const StandIn::Request& request) {
        const auto token = accessCookie(request.header("Cookie").value_or(""));
        const auto user = token ? tokenSubject(*token) : std::nullopt;
        // The cookie alone makes the session signed in. When its token has no readable subject,
        // signedIn is still true and the user is left empty.
        const Json session{{"signedIn", token.has_value()}, {"user", user ? Json(*user) : Json()}};
        return StandIn::Reply::json(200, json::dump(session));
    });

    // The page "Received" and what it lists; the routes serve the state of the routes that added them.
    std::weak_ptr<State> weak = state_;
    standIn.addHandler("GET", std::string(receivedPath), [](const StandIn::Request&) {
        return StandIn::Reply::html(StandIn::readPage("received.html"));
    });
    standIn.addHandler("GET", "/api/received", [weak](const StandIn::Request&) {
        // The handler holds the state weakly so that it does not keep it alive; once the state is
        // gone it answers 404.
        auto state = weak.lock();
        if (!state)
            return StandIn::Reply::text(404, "not found\n");
        std::vector<HeldPart> held;
        {
            // The list is copied under the lock, so building the JSON does not hold up uploads.
            std::lock_guard lock(state->mutex);
            held = state->held;
        }
        auto reply = StandIn::Reply::json(200, json::dump(receivedJson(held)));
        reply.headers.emplace_back("Cache-Control", "no-store");
        return reply;
    });
    standIn.addHandler("GET", std::string(receivedPath) + "/parts/*", [weak](const StandIn::Request& request) {
        auto state = weak.lock();
        const std::string& name = request.captures.at(0);
        if (!state || !name.ends_with(".m4a"))
            return StandIn::Reply::text(404, "not found\n");
        // Drops the four characters of ".m4a": "rec-7.m4a" asks for the recording "rec-7". That ID
        // is only compared with those held; the path to read comes from the matching part.
        const std::string id = name.substr(0, name.size() - 4);
        std::filesystem::path file;
        {
            std::lock_guard lock(state->mutex);
            for (const auto& part : state->held)
                if (part.recordingID == id)
                    file = part.file;
        }
        std::ifstream in(file, std::ios::binary);
        // The path stays empty when no held part has this ID.
        if (file.empty() || !in)
            return StandIn::Reply::text(404, "not found\n");
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The server answers a Range request from the whole body, so the players may seek.
        return StandIn::Reply{200, "audio/mp4", bytes.str(), {{"Accept-Ranges", "bytes"}}};
    });

    // Part bodies are streamed to their file as they arrive, so memory does not grow with a part's size.
    soup_server_add_early_handler(
        server, projectsPrefix,
        [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
            auto state = *static_cast<std::shared_ptr<State>*>(data);
            // An early handler runs once the headers are in, before the body. Anything but a part
            // upload is left to the normal handler further down.
            if (std::string_view(soup_server_message_get_method(message)) != "POST" || !projectOf(path, true))
                return;
            // Has to be switched off before the body arrives, or libsoup would also collect all of
            // it in memory.
            soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);

            auto* part = new PartExchange;
            part->state = state;
            // From here the message owns the exchange and deletes it when it goes away itself, so
            // the plain pointer given to the chunk handler stays valid.
            g_object_set_data_full(G_OBJECT(message), partKey, part, [](gpointer p) { delete static_cast<PartExchange*>(p); });
            std::lock_guard lock(state->mutex);
            // Taken before the push, so it is the position the new entry is about to get.
            part->index = state->uploads.size();
            state->uploads.push_back(receivedOf(message));
            state->opened();
            // Taken before the cookie is checked, so an upload that is sent to the login uses up a
            // script as well.
            part->script = state->next(state->uploadScripts);
            // The redirect is sent before a number is given out or a file is made, so uploads
            // without the cookie leave no gap in the numbering.
            if (!hasAccessCookie(message)) {
                StandIn::respond(message, toLogin(state->origin));
                return;
            }
            part->number = state->nextNumber++;
            char name[32];
            // Number 7 gives "part-000007.m4a". Even a 20-digit number needs just 30 characters
            // with the final zero, so the buffer is large enough.
            std::snprintf(name, sizeof name, "part-%06llu.m4a", static_cast<unsigned long long>(part->number));
            auto file = state->folder / name;
            part->file = std::fopen(file.c_str(), "wb");
            state->uploads[part->index].file = file;

            g_signal_connect(message, "got-chunk", G_CALLBACK(+[](SoupServerMessage* message, GBytes* chunk, gpointer p) {
                                 auto* part = static_cast<PartExchange*>(p);
                                 gsize size = 0;
                                 const void* bytes = g_bytes_get_data(chunk, &size);
                                 if (part->file)
                                     std::fwrite(bytes, 1, size, part->file);
                                 // The lock covers the shared entry only; the file belongs to this
                                 // one exchange and is written without it.
                                 std::lock_guard lock(part->state->mutex);
                                 auto& received = part->state->uploads[part->index];
                                 received.bodyBytes += size;
                                 // Checked after the chunk is written and counted, so the pause
                                 // comes at the end of the chunk that reaches the limit. With a
                                 // limit of 1000 and chunks of 600 bytes it comes at 1200.
                                 if (part->script && part->script->kind == Script::Kind::stallAfterBytes &&
                                     !part->stalled && received.bodyBytes >= part->script->afterBytes) {
                                     part->stalled = true;
                                     part->state->stall(message);
                                 }
                             }),
                             part);
            // Pauses while only the headers have been handled, before any chunk has reached the
            // file.
            if (part->script && part->script->kind == Script::Kind::stall) {
                part->stalled = true;
                state->stall(message);
            }
        },
        new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });

    soup_server_add_handler(
        server, projectsPrefix,
        [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
            auto state = *static_cast<std::shared_ptr<State>*>(data);
            const std::string_view method = soup_server_message_get_method(message);
            // Present only when the early handler took the request for a part upload. By now its
            // body has arrived in full.
            auto* part = static_cast<PartExchange*>(g_object_get_data(G_OBJECT(message), partKey));
            if (part) {
                std::optional<Script> script;
                {
                    std::lock_guard lock(state->mutex);
                    state->uploads[part->index].complete = true;
                    script = part->script;
                }
                // Closing writes out what is still buffered, so the file is whole before the part
                // is listed as held and can be fetched.
                if (part->file) {
                    std::fclose(part->file);
                    part->file = nullptr;
                }
                if (script && script->kind == Script::Kind::noReply) {
                    // Done without the lock; the entry is marked and the open count lowered
                    // afterwards, because no "finished" signal will do it.
                    hangUp(message);
                    std::lock_guard lock(state->mutex);
                    state->uploads[part->index].finished = true;
                    state->closed();
                    return;
                }
                // A scripted reply takes the place of recording. Even one with a success status
                // adds no recording and no held part.
                if (script && (script->kind == Script::Kind::reply || script->repliesAfterStall))
                    return StandIn::respond(message, script->reply);

                // Always has a value here: the early handler attached the exchange only after the
                // same test of the path.
                const auto project = *projectOf(path, true);
                std::lock_guard lock(state->mutex);
                const auto& received = state->uploads[part->index];
                const auto number = std::to_string(part->number);
                // Without a client ID a part can't be recognised as a repeat, so it is recorded
                // anew each time.
                const auto clientID = queryValue(received.query, "clientRecordingId").value_or("");
                // As the studio's server does: a part it already holds (sent again after a lost confirmation or
                // record) gets the recording it made the first time, not a second one.
                const auto held = std::find_if(state->recordings.begin(), state->recordings.end(), [&](const Recording& r) {
                    return !clientID.empty() && r.projectCode == project && r.clientRecordingID == clientID;
                });
                // A repeat is answered with 200 and the first ID, a new part with 201. If upload 3
                // made "rec-3" and upload 4 brings the same client ID for the same project, it
                // gets "rec-3" back and nothing is added.
                if (held != state->recordings.end()) {
                    const Json existing{{"recording", Json{{"id", held->id}}}};
                    return StandIn::respond(message, StandIn::Reply::json(200, json::dump(existing)));
                }
                Recording recording{project, "rec-" + number, queryValue(received.query, "noteId"), "done", clientID};
                // A part that names no note gets one of its own, such as "note-7" for upload 7,
                // and so becomes a separate take on the "Received" page.
                if (!recording.noteID)
                    recording.noteID = "note-" + number;
                state->recordings.push_back(recording);
                state->held.push_back(HeldPart{project, recording.id, *recording.noteID,
                                               queryValue(received.query, "name").value_or(""),
                                               queryValue(received.query, "title"), received.bodyBytes,
                                               durationOf(queryValue(received.query, "duration")), received.file});
                const Json created{{"recording", Json{{"id", recording.id}}}};
                return StandIn::respond(message, StandIn::Reply::json(201, json::dump(created)));
            }

            // This handler is also given the paths below the prefix, so the list is sent for the
            // exact path only. It is not counted as a poll and takes no script.
            if (method == "GET" && std::string_view(path) == projectsPrefix)
                return StandIn::respond(message, StandIn::Reply::json(200, json::dump(projectsJson())));
            const auto project = projectOf(path, false);
            if (method != "GET" || !project)
                return StandIn::respond(message, StandIn::Reply::text(404, "not found\n"));

            std::unique_lock lock(state->mutex);
            const std::size_t index = state->polls.size();
            state->polls.push_back(receivedOf(message));
            // The index is stored behind a pointer of its own. Put directly into the pointer,
            // index 0 would look like a message with no data.
            g_object_set_data_full(G_OBJECT(message), pollKey, new std::size_t(index),
                                   [](gpointer p) { delete static_cast<std::size_t*>(p); });
            state->opened();
            // As with uploads, a poll without the cookie still uses up its script.
            auto script = state->next(state->pollScripts);
            if (!hasAccessCookie(message))
                return StandIn::respond(message, toLogin(state->origin));
            if (script && script->kind == Script::Kind::reply)
                return StandIn::respond(message, script->reply);
            // A poll has no body to count, so a script that stalls after some bytes pauses it at
            // once too.
            if (script && script->kind != Script::Kind::noReply)
                return state->stall(message);
            if (script) {
                state->polls[index].finished = true;
                state->closed();
                // The entry is settled first and the lock let go before the connection is closed,
                // so no libsoup call for hanging up runs under the mutex.
                lock.unlock();
                return hangUp(message);
            }
            // Built from the recordings as they stand now, so a status changed through
            // setRecording shows up in the next poll.
            Json list = Json::array();
            for (const auto& recording : state->recordings) {
                if (recording.projectCode != *project)
                    continue;
                list.push_back(Json{{"id", recording.id},
                                    {"note_id", recording.noteID ? Json(*recording.noteID) : Json(nullptr)},
                                    {"status", recording.status}});
            }
            const Json listed{{"code", *project}, {"minutesRecordings", list}};
            StandIn::respond(message, StandIn::Reply::json(200, json::dump(listed)));
        },
        new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });

    // The end of every exchange, however it ends: answered, dropped by either side, or stolen.
    state_->requestStarted = g_signal_connect_data(
        server, "request-started",
        G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
            // Connected when a request starts, before it is known what it is. Its data is looked
            // up only at the end, and a message that is neither upload nor poll is then ignored.
            g_signal_connect_data(
                message, "finished",
                G_CALLBACK(+[](SoupServerMessage* message, gpointer data) {
                    auto& state = *static_cast<std::shared_ptr<State>*>(data);
                    std::lock_guard lock(state->mutex);
                    if (Received* received = state->receivedFor(message)) {
                        received->finished = true;
                        state->closed();
                    }
                }),
                new std::shared_ptr<State>(*static_cast<std::shared_ptr<State>*>(data)),
                [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); }, GConnectFlags(0));
        }),
        new std::shared_ptr<State>(state_), [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
        GConnectFlags(0));
}

MinutesRoutes::~MinutesRoutes()
{
    if (SoupServer* server = standIn_.soupServer(); server == state_->server) {
        soup_server_remove_handler(server, projectsPrefix);
        g_signal_handler_disconnect(server, state_->requestStarted);
    }
    resumeStalled(); // also drops their references, which would otherwise keep the state alive
}

// Meant for the next upload that has no script yet; several calls line up and are used in that
// order.
void MinutesRoutes::scriptUpload(Script script)
{
    std::lock_guard lock(state_->mutex);
    state_->uploadScripts.push_back(std::move(script));
}

// Polls have a queue of their own, so an upload in between does not use up a poll's script.
void MinutesRoutes::scriptPoll(Script script)
{
    std::lock_guard lock(state_->mutex);
    state_->pollScripts.push_back(std::move(script));
}

void MinutesRoutes::resumeStalled()
{
    std::vector<GObjectRef<SoupServerMessage>> stalled;
    {
        std::lock_guard lock(state_->mutex);
        // The list is emptied under the lock and the messages are resumed outside it, because
        // handlers that run for a resumed message take the mutex themselves.
        stalled.swap(state_->stalled);
    }
    for (auto& message : stalled)
        soup_server_message_unpause(message.get());
}

// Resumes only the stalled exchanges that `which` picks. It is called with the mutex held, so it
// must not call back into methods here that lock, such as uploads() or polls().
void MinutesRoutes::resumeStalled(const std::function<bool(const Received&)>& which)
{
    std::vector<GObjectRef<SoupServerMessage>> picked;
    {
        std::lock_guard lock(state_->mutex);
        auto& stalled = state_->stalled;
        for (auto message = stalled.begin(); message != stalled.end();) {
            const Received* received = state_->receivedFor(message->get());
            if (received && which(*received)) {
                // Moving the reference out before the erase keeps the message alive; those not
                // picked stay stalled in their old order.
                picked.push_back(std::move(*message));
                message = stalled.erase(message);
            } else {
                ++message;
            }
        }
    }
    for (auto& message : picked)
        soup_server_message_unpause(message.get());
}

// The highest number of uploads and polls open at the same moment since construction. It counts
// stalled ones and is never reset.
std::size_t MinutesRoutes::peakOpenExchanges() const
{
    std::lock_guard lock(state_->mutex);
    return state_->peakOpen;
}

// Returns a copy, so the caller can read it while requests go on; entries still in progress show
// how far they had come.
std::vector<MinutesRoutes::Received> MinutesRoutes::uploads() const
{
    std::lock_guard lock(state_->mutex);
    return state_->uploads;
}

std::vector<MinutesRoutes::Received> MinutesRoutes::polls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->polls;
}

// Holds only parts that were recorded the normal way: repeats, scripted replies and dropped
// uploads are not in it.
std::vector<MinutesRoutes::HeldPart> MinutesRoutes::held() const
{
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::vector<MinutesRoutes::Recording> MinutesRoutes::recordings() const
{
    std::lock_guard lock(state_->mutex);
    return state_->recordings;
}

// Replaces the recording with the same project and ID, or adds it when there is none. The held
// parts are left alone, so the "Received" page does not change. An added recording with a client
// ID also makes a later upload with that ID count as a repeat.
void MinutesRoutes::setRecording(Recording recording)
{
    std::lock_guard lock(state_->mutex);
    for (auto& existing : state_->recordings) {
        if (existing.projectCode == recording.projectCode && existing.id == recording.id) {
            existing = std::move(recording);
            return;
        }
    }
    state_->recordings.push_back(std::move(recording));
}

} // namespace pellomar
