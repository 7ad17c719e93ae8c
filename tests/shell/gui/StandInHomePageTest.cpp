// The stand-in's own pages in the real application, clicked through as a developer does: sign in at the access
// gateway, record a Minutes take for one of the stand-in's projects, stop and send it, and find it on the page
// "Received" with a part that plays; and a plain recording recorded, read back and discarded.

#include "MinutesRoutes.h"
#include "StandIn.h"
#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/GObjectRef.h"
#include "platform/AacFileEncoder.h"
#include "prompts/PromptPanel.h"
#include "shell/StudioApp.h"
#include "stores/RecordingStore.h"
#include "support/AudioCheck.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace pellomar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace webtesting;

// The whole screen into the build folder, for a person to look at afterwards, once the web view has painted
// what its page shows now.
void screenshot(const std::string& name)
{
    pumpFor(1s);
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    fs::create_directories(folder);
    const fs::path file = folder / name;
    EXPECT_EQ(std::system(("import -window root '" + file.string() + "'").c_str()), 0) << file;
}

// HTMLMediaElement.HAVE_METADATA: the player knows the media's duration.
constexpr int haveMetadata = 1;

// The page's player of plain recordings as "readyState,networkState". Its controls show the length only once the
// media is wholly loaded ("4,1": HAVE_ENOUGH_DATA, NETWORK_IDLE); before that, and before a first play, they show
// a spinner and "--:--".
const std::string playbackState = "(p => p.readyState + ',' + p.networkState)(document.getElementById('playback'))";
constexpr const char* whollyLoaded = "4,1";

// A duration as the stand-in's pages write it.
std::string minutesAndSeconds(double seconds)
{
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Fetched {
    int status = 0;
    std::string contentType;
    std::string body;
};

// A GET from the stand-in, as any client of its own certificate; the stand-in answers on this thread's context.
Fetched fetch(const StandIn& standIn, const std::string& url)
{
    auto session = GObjectRef<SoupSession>::adopt(soup_session_new());
    auto message = GObjectRef<SoupMessage>::adopt(soup_message_new("GET", url.c_str()));
    auto certificate = GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(standIn.certificatePath().c_str(), nullptr));
    g_signal_connect(message.get(), "accept-certificate",
                     G_CALLBACK(+[](SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags, GTlsCertificate* ours)
                                    -> gboolean { return ours && g_tls_certificate_is_same(peer, ours); }),
                     certificate.get());
    struct Outcome {
        bool done = false;
        GBytes* bytes = nullptr;
    } outcome;
    soup_session_send_and_read_async(
        session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& outcome = *static_cast<Outcome*>(data);
            outcome.bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, nullptr);
            outcome.done = true;
        },
        &outcome);
    if (!pumpUntil([&] { return outcome.done; }, 30s)) {
        soup_session_abort(session.get());
        pumpUntil([&] { return outcome.done; }, 5s);
    }
    Fetched fetched;
    if (!outcome.bytes)
        return fetched;
    fetched.status = static_cast<int>(soup_message_get_status(message.get()));
    if (const char* type = soup_message_headers_get_content_type(soup_message_get_response_headers(message.get()), nullptr))
        fetched.contentType = type;
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(outcome.bytes, &size));
    fetched.body.assign(data ? data : "", size);
    g_bytes_unref(outcome.bytes);
    return fetched;
}

// Writes `seconds` of a 440 Hz tone through the encoder; the file is closed unless `close` is false (as if the
// process ended), and then a torn fragment is left after its last whole one.
void encodeTone(const fs::path& file, double seconds, bool close)
{
    auto encoder = AacFileEncoder::open(file, {});
    std::vector<float> block(2'400);
    const float* channels[1] = {block.data()};
    for (long start = 0; start < std::lround(seconds * 24'000); start += 2'400) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(start + long(i)) / 24'000));
        encoder->write(channels, 2'400);
    }
    if (close)
        encoder->close();
    encoder.reset();
    if (!close)
        std::ofstream(file, std::ios::binary | std::ios::app).write("\0\0\x10\0moof\0\0", 10);
}

// How a page's player took a seek to 90 % of its length and the play after it.
struct Seek {
    double duration = 0;
    double seekedTo = -1; // where the player stood once the seek was done
    double playedTo = -1; // where it stood a moment of playing later
    bool ended = false;
    std::string error;
};

// Script for the page: seeks the player to 90 % of its length and, once there, plays it, muted (a play begun with
// the seek would move the place the seek is read at); what happens is kept in window.seekReport.
std::string seekScript(const std::string& player)
{
    return "(function () { const p = " + player + "; const report = {duration: p.duration, seekedTo: -1,"
           " playedTo: -1, ended: false, error: ''}; window.seekReport = report;"
           " p.muted = true;"
           " p.addEventListener('seeked', () => { report.seekedTo = p.currentTime;"
           " p.play().catch((e) => { report.error = String(e); }); }, {once: true});"
           " p.addEventListener('timeupdate', () => { if (report.seekedTo >= 0) report.playedTo = p.currentTime; });"
           " p.addEventListener('ended', () => { report.ended = true; });"
           " p.currentTime = 0.9 * p.duration; return 'seeking'; })()";
}

class StandInHomePageTest : public apptest::LiveCallFixture {
protected:
    StandInHomePageTest() : LiveCallFixture("pellomar-home-page") {}

    WebKitWebView* view() const { return app->windows().front()->browser().view(); }
    std::string text(const std::string& expression) { return evaluateString(view(), expression).value_or(""); }
    std::string textOf(const std::string& id) { return text("document.getElementById('" + id + "').textContent"); }
    // Clicks the element as the pointer does, once it is scrolled into view.
    bool press(const std::string& id)
    {
        if (text("(function () { const e = document.getElementById('" + id + "');"
                 " if (!e) return 'none'; e.scrollIntoView({block: 'center'}); return 'shown'; })()") != "shown")
            return false;
        pumpFor(200ms);
        return clickElement(view(), id);
    }
    // The page has loaded at this URL and its script has run.
    bool showing(const std::string& url)
    {
        return app->windows().size() == 1 && !webkit_web_view_is_loading(view()) && currentURI(view()) == url &&
               text("document.readyState") == "complete";
    }
    // The home page, once it knows who is signed in.
    bool homeSays(const std::string& session)
    {
        return showing(config.homePage()) && textOf("session") == session;
    }
    // Presses the consent sheet's Record button once it takes presses.
    bool approve()
    {
        GtkWidget* sheet =
            GTK_WIDGET(WindowSheet::attachedSheet(GTK_WINDOW(app->windows().front()->window().gobj())));
        GtkWidget* record =
            sheet ? gtk_dialog_get_widget_for_response(GTK_DIALOG(sheet), RecordingConsentSheet::recordResponse)
                  : nullptr;
        if (!record || !gtk_widget_get_sensitive(record))
            return false;
        gtk_button_clicked(GTK_BUTTON(record));
        return true;
    }
    bool sheetShown() const
    {
        return WindowSheet::attachedSheet(GTK_WINDOW(app->windows().front()->window().gobj())) != nullptr;
    }
    // The page's seek report once the seek is done and the player has played on a second from there (or to its
    // end); false while it has not.
    bool seekReported(Seek& seek)
    {
        const auto report = json::parse(text("JSON.stringify(window.seekReport || null)"), 1 << 16);
        if (!report || !report.value->is_object())
            return false;
        seek.duration = report.value->value("duration", 0.0);
        seek.seekedTo = report.value->value("seekedTo", -1.0);
        seek.playedTo = report.value->value("playedTo", -1.0);
        seek.ended = report.value->value("ended", false);
        seek.error = report.value->value("error", "");
        return !seek.error.empty() || (seek.seekedTo >= 0 && (seek.ended || seek.playedTo >= seek.seekedTo + 1.0));
    }
    // The steps that seek a player to 90 % and wait for it to play on, with a deadline.
    std::vector<std::function<bool()>> seekSteps(const std::string& player, Seek& seek)
    {
        return {
            [this, player] { return text(seekScript(player)) == "seeking"; },
            [this, player, &seek, deadline = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
                if (!deadline)
                    deadline = std::chrono::steady_clock::now() + 20s;
                if (!seekReported(seek) && std::chrono::steady_clock::now() < *deadline)
                    return false;
                text(player + ".pause()");
                return true;
            },
        };
    }
    // The sign-in steps: the home page says nobody is signed in, its button goes through the gateway and back.
    std::vector<std::function<bool()>> signIn(const std::string& screenshotName)
    {
        return {
            [this, screenshotName] {
                if (!homeSays("Not signed in."))
                    return false;
                if (!screenshotName.empty())
                    screenshot(screenshotName);
                return press("sign-in");
            },
            [this] { return homeSays("Signed in as developer."); },
        };
    }

    StudioApp* app = nullptr;
};

TEST_F(StandInHomePageTest, OneMinutesTakeFromSignInToThePageReceived)
{
    StudioApp studio(application, config, environment());
    app = &studio;
    std::optional<NativeCallPromptContext> offered;
    std::map<std::string, std::string> seen;
    int audioState = -1;
    double audioDuration = 0;
    Seek seek;

    std::vector<std::function<bool()>> steps = signIn("home-signed-out.png");
    steps.insert(steps.end(), {
        // Signed in, the page offers its projects to the call prompt.
        [&] {
            // The page writes its line once the application has taken the projects.
            // The unsent list is read beside the projects: its empty state, signed in or not, once written.
            if (!studio.tools()->callPromptContext || textOf("call-prompts").empty()
                || textOf("unsent").find("unsent takes") == std::string::npos)
                return false;
            offered = studio.tools()->callPromptContext;
            seen["call prompts"] = textOf("call-prompts");
            seen["unsent"] = textOf("unsent");
            return press("record-P-1");
        },
        [&] {
            if (!sheetShown())
                return false;
            screenshot("home-consent.png");
            return true;
        },
        [&] { return approve(); },
        // Long enough for a part of several fragments.
        [&] { return textOf("take-state").starts_with("Recording for Harbour House · 0:08"); },
        [&] {
            screenshot("home-recording.png");
            return press("stop-send");
        },
        [&] {
            seen["sent"] = textOf("minutes-message");
            return seen["sent"].starts_with("Sent to ") || seen["sent"].starts_with("Not ");
        },
        [&] {
            seen["after"] = textOf("take-state");
            screenshot("home-sent.png");
            return press("received-link");
        },
        [&] {
            return showing(config.origin() + std::string(MinutesRoutes::receivedPath)) &&
                   text("String(document.querySelectorAll('section[data-project=\"P-1\"] tr.part').length)") == "1";
        },
        // The part's player, given a moment to read the part's head where the media stack can.
        [&, deadline = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (!deadline)
                deadline = std::chrono::steady_clock::now() + 15s;
            audioState = std::stoi(text("String(document.querySelector('tr.part audio').readyState)"));
            if (audioState < haveMetadata && std::chrono::steady_clock::now() < *deadline)
                return false;
            audioDuration = std::stod(text("String(document.querySelector('tr.part audio').duration || 0)"));
            seen["take"] = text("document.querySelector('section[data-project=\"P-1\"] tr.take').innerText");
            seen["bytes"] = text("document.querySelector('section[data-project=\"P-1\"] tr.take td[data-bytes]')"
                                 ".dataset.bytes");
            seen["part url"] = text("document.querySelector('tr.part audio').src");
            seen["projects"] = text("Array.from(document.querySelectorAll('section[data-project]'), s =>"
                                    " s.dataset.project + ' ' + s.querySelectorAll('tr.take').length +"
                                    " (s.querySelector('p.empty') ? ' ' + s.querySelector('p.empty').textContent : ''))"
                                    ".join('; ')");
            screenshot("home-received.png");
            return true;
        },
    });
    for (auto& step : seekSteps("document.querySelector('tr.part audio')", seek))
        steps.push_back(std::move(step));
    steps.push_back([&] {
        application->activate_action("quit"); // nothing at risk: quits at once
        return true;
    });
    ASSERT_EQ(runSteps(application, steps, 180s), steps.size()) << "sent: " << seen["sent"];

    // The gateway's sign-in, and the stand-in's projects offered to the call prompt in the page's order.
    EXPECT_EQ(requestsFor(*standIn, std::string(MinutesRoutes::loginPath)).size(), 1u);
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->projects.size(), MinutesRoutes::projects().size());
    for (std::size_t i = 0; i < offered->projects.size(); ++i) {
        EXPECT_EQ(offered->projects[i].code, MinutesRoutes::projects()[i].code);
        EXPECT_EQ(offered->projects[i].name, MinutesRoutes::projects()[i].name);
    }
    EXPECT_NE(seen["call prompts"].find("Pellomar offers to record the call"), std::string::npos) << seen["call prompts"];
    EXPECT_NE(seen["unsent"].find("No unsent takes."), std::string::npos) << seen["unsent"];

    // Stopped and sent: one part, as the signed-in user, held by the stand-in.
    EXPECT_EQ(seen["sent"], "Sent to Harbour House as recording rec-1. Any further parts follow in the background; "
                            "see Received.");
    EXPECT_EQ(seen["after"], "No take is recording.");
    const auto uploads = routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/api/projects/P-1/minutes/recordings");
    const auto held = routes->held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].projectCode, "P-1");
    EXPECT_EQ(held[0].bytes, uploads[0].bodyBytes);
    ASSERT_TRUE(held[0].durationSeconds);
    EXPECT_GE(*held[0].durationSeconds, 2.0);

    // The page "Received": the take's name, its one part, its bytes and duration; the other projects empty.
    const auto date = held[0].name.substr(std::string("meeting-").size(), 10);
    EXPECT_EQ(held[0].name, "meeting-" + date + ".m4a");
    EXPECT_NE(seen["take"].find("meeting-" + date + ".m4a"), std::string::npos) << seen["take"];
    EXPECT_NE(seen["take"].find("1 part"), std::string::npos) << seen["take"];
    EXPECT_NE(seen["take"].find(minutesAndSeconds(*held[0].durationSeconds)), std::string::npos) << seen["take"];
    EXPECT_EQ(seen["bytes"], std::to_string(held[0].bytes));
    EXPECT_EQ(seen["projects"], "P-1 1; P-2 0 Nothing received yet.; P-3 0 Nothing received yet.")
        << "the take is listed under its own project only";

    // The part's URL serves the bytes that were sent, as audio that decodes.
    EXPECT_EQ(seen["part url"], config.origin() + "/received/parts/rec-1.m4a");
    const auto part = fetch(*standIn, seen["part url"]);
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(part.contentType, "audio/mp4");
    EXPECT_EQ(part.body, readFile(uploads[0].file));
    const fs::path copy = folder.path() / "fetched.m4a";
    std::ofstream(copy, std::ios::binary) << part.body;
    const double presented = audiocheck::probeRecordingFormat(copy);
    EXPECT_GT(presented, 7.0);
    // The page's own player read it too, with the length its header states, and plays from a seek to 90 %.
    EXPECT_GE(audioState, haveMetadata);
    EXPECT_NEAR(audioDuration, presented, 0.1);
    EXPECT_NEAR(seek.duration, presented, 0.1);
    EXPECT_EQ(seek.error, "");
    EXPECT_NEAR(seek.seekedTo, 0.9 * seek.duration, 0.1) << "the seek landed at 90 %";
    EXPECT_TRUE(seek.playedTo >= seek.seekedTo + 1.0 || seek.ended) << "played on from there: at " << seek.playedTo;
}

TEST_F(StandInHomePageTest, APlainRecordingRecordedReadBackAndDiscarded)
{
    StudioApp studio(application, config, environment());
    app = &studio;
    std::string id, row, readBack, state;
    std::vector<fs::path> kept;
    std::uintmax_t keptBytes = 0;
    std::string playerState;

    std::vector<std::function<bool()>> steps = {
        [&] { return homeSays("Not signed in.") && press("record-mic"); },
        [&] { return sheetShown(); },
        [&] { return approve(); },
        [&] { return textOf("recording-state").starts_with("Recording the microphone · 0:02"); },
        [&] { return press("record-stop"); },
        // Listed by the page, and kept by the client.
        [&] {
            id = text("(document.querySelector('#recordings tr[data-recording-id]') || {dataset: {}})"
                      ".dataset.recordingId || ''");
            if (id.empty())
                return false;
            row = text("document.querySelector('#recordings tr[data-recording-id]').innerText");
            kept = recordings();
            if (kept.size() == 1)
                keptBytes = fs::file_size(kept[0]);
            return press("play-" + id);
        },
        [&] {
            readBack = text("document.getElementById('playback').dataset.bytes || ''");
            return !readBack.empty();
        },
        [&, deadline = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (!deadline)
                deadline = std::chrono::steady_clock::now() + 15s;
            playerState = text(playbackState);
            if (playerState != whollyLoaded && std::chrono::steady_clock::now() < *deadline)
                return false;
            screenshot("home-plain-recording.png");
            return press("discard-" + id);
        },
        [&] {
            if (text("String(document.querySelectorAll('#recordings tr[data-recording-id]').length)") != "0")
                return false;
            state = textOf("recordings-message") + " | " + text("document.querySelector('#recordings tbody').textContent");
            application->activate_action("quit");
            return true;
        },
    };
    ASSERT_EQ(runSteps(application, steps, 120s), steps.size()) << "recording state: " << textOf("recording-state");

    // The page's row is the recording the client published, and reading it back gave its whole file.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].stem(), id);
    EXPECT_NE(row.find("Microphone"), std::string::npos) << row;
    EXPECT_EQ(readBack, std::to_string(keptBytes));
    EXPECT_EQ(playerState, whollyLoaded) << "the page's player holds all it read back, so it shows its length";
    // Discarded: gone from the page and from the client's folder.
    EXPECT_EQ(state, "Discarded. | No recordings yet.");
    EXPECT_TRUE(recordings().empty());
}

// Each kind of plain recording in the page's own player: read back through the bridge with the page's Play, it
// reports the length ffprobe presents and plays from a seek to 90 % of it. One closed cleanly, one a full disk
// cut short, and one a process left unfinished, which this launch recovers and offers as the latest recording.
TEST_F(StandInHomePageTest, ThePagesPlayerKnowsEachRecordingsLengthAndSeeksIntoIt)
{
    const fs::path recordingsFolder = folder.path() / "Recordings";
    const RecordingStore store(recordingsFolder);
    const auto stagedFile = [&](const Uuid& id) { return store.createStagedRecording(id); };
    struct Kind {
        const char* name;
        Uuid id = Uuid::random();
        fs::path file;
        Seek seek;
        double readBack = 0;
        std::string loaded; // the player's state once the read-back was in it
    };
    Kind clean{"closed cleanly"}, full{"a full disk"}, recovered{"recovered"};
    const auto page = [&](const Kind& kind, bool interrupted) {
        CallRecorderRecords::CompletedRecording recording;
        recording.id = kind.id;
        recording.durationSeconds = audiocheck::probeRecordingFormat(kind.file);
        recording.byteSize = static_cast<std::int64_t>(fs::file_size(kind.file));
        recording.createdAt = std::chrono::system_clock::now() - 1h;
        recording.interrupted = interrupted;
        return recording.dictionary();
    };
    {
        const auto staged = stagedFile(clean.id);
        encodeTone(staged.fileURL, 40.2, true);
        store.publishStagedRecording(staged, ToolsBridgePolicy::maxRecordingFileBytes);
        clean.file = recordingsFolder / ToolsBridgePolicy::recordingFileName(clean.id);
    }
    {
        // The real writer on a disk that fills up after some 25 seconds (a file size limit of 100 KiB).
        const auto staged = stagedFile(full.id);
        const std::string feed = std::string("trap '' XFSZ; ulimit -f 100; exec '") + PELLOMAR_AUDIO_FEED_TOOL +
                                 "' --tone 60 --out '" + staged.fileURL.string() + "' >/dev/null 2>&1";
        EXPECT_NE(std::system(("bash -c \"" + feed + "\"").c_str()), 0) << "the disk never filled up";
        store.publishStagedRecording(staged, ToolsBridgePolicy::maxRecordingFileBytes);
        full.file = recordingsFolder / ToolsBridgePolicy::recordingFileName(full.id);
    }
    {
        const auto staged = stagedFile(recovered.id);
        encodeTone(staged.fileURL, 41, false);
        recovered.file = recordingsFolder / ToolsBridgePolicy::recordingFileName(recovered.id);
    }

    StudioApp studio(application, config, environment());
    app = &studio;
    std::vector<std::function<bool()>> steps = {
        // The launch offers the recovered recording; the page keeps the other two from earlier runs.
        [&] {
            return homeSays("Not signed in.") &&
                   text("String(!!document.getElementById('play-" + recovered.id.lowercased() + "'))") == "true";
        },
        [&] {
            Json earlier = Json::array();
            earlier.push_back(page(clean, false));
            earlier.push_back(page(full, true));
            return text("(function () { const list = JSON.parse(localStorage.getItem('standin.recordings') || '[]');"
                        " list.push(..." + json::dump(earlier) + ");"
                        " localStorage.setItem('standin.recordings', JSON.stringify(list)); return 'kept'; })()") ==
                   "kept";
        },
    };
    for (Kind* kind : {&clean, &full, &recovered}) {
        const std::string id = kind->id.lowercased();
        steps.push_back([this, id] { return press("play-" + id); });
        steps.push_back([this, id, kind, deadline = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (text("document.getElementById('playback').dataset.recordingId || ''") != id)
                return false;
            if (!deadline)
                deadline = std::chrono::steady_clock::now() + 15s;
            kind->loaded = text(playbackState);
            if (kind->loaded != whollyLoaded && std::chrono::steady_clock::now() < *deadline)
                return false;
            kind->readBack = std::stod(text("document.getElementById('playback').dataset.bytes"));
            return true;
        });
        if (kind == &recovered)
            steps.push_back([this] {
                screenshot("home-plain-lengths.png");
                return true;
            });
        for (auto& step : seekSteps("document.getElementById('playback')", kind->seek))
            steps.push_back(std::move(step));
    }
    steps.push_back([&] {
        application->activate_action("quit");
        return true;
    });
    ASSERT_EQ(runSteps(application, steps, 180s), steps.size());

    for (const Kind* kind : {&clean, &full, &recovered}) {
        SCOPED_TRACE(kind->name);
        ASSERT_TRUE(fs::exists(kind->file));
        EXPECT_EQ(kind->readBack, static_cast<double>(fs::file_size(kind->file))) << "read back whole";
        EXPECT_EQ(kind->loaded, whollyLoaded) << "the player holds all it read back, so it shows its length";
        const double presented = audiocheck::probeRecordingFormat(kind->file);
        EXPECT_NEAR(kind->seek.duration, presented, 0.1);
        EXPECT_EQ(kind->seek.error, "");
        EXPECT_NEAR(kind->seek.seekedTo, 0.9 * kind->seek.duration, 0.1) << "the seek landed at 90 %";
        EXPECT_TRUE(kind->seek.playedTo >= kind->seek.seekedTo + 1.0 || kind->seek.ended)
            << "played on from there: at " << kind->seek.playedTo;
    }
    EXPECT_GT(audiocheck::probeRecordingFormat(clean.file), 40.1);
    EXPECT_GT(audiocheck::probeRecordingFormat(full.file), 10.0);
    EXPECT_GT(audiocheck::probeRecordingFormat(recovered.file), 38.0);
}

// The page's own Stop (the Stop of plain recordings) while the call prompt's take runs: the stop's reply is the
// take's record, which the page shows as a take waiting to be sent, not as a plain recording; the panel says the
// recording ended, as when its take ends any other way; and the page's discard of a plain recording by that id
// finds none, its folder never having been made.
TEST_F(StandInHomePageTest, ThePagesStopDuringACallPromptTake)
{
    auto desktop = environment();
    desktop.promptView = nullptr; // the real panel
    StudioApp studio(application, config, desktop);
    app = &studio;
    // A call application captures; the detector samples every half second.
    const guint sampler = g_timeout_add(500, G_SOURCE_FUNC(+[](apptest::FakeCallDetector* detector) {
                                            if (detector->receive)
                                                detector->receive({std::chrono::duration<double>(
                                                                       SystemClock::shared().uptime()).count(),
                                                                   {{"us.zoom.xos", "Zoom", true, false}}, true});
                                            return G_SOURCE_CONTINUE;
                                        }),
                                        detector.get());
    CallPromptBar& bar = studio.callPromptBar();
    const auto panelButton = [&](PromptRole role) -> Gtk::Button* {
        auto* panel = dynamic_cast<PromptPanel*>(bar.panelView());
        return panel ? dynamic_cast<Gtk::Button*>(panel->widget(role)) : nullptr;
    };
    const auto panelText = [&](PromptRole role) {
        auto* panel = dynamic_cast<PromptPanel*>(bar.panelView());
        return panel ? panel->shownText(role) : std::string();
    };
    std::string localId;
    std::map<std::string, std::string> seen;

    std::vector<std::function<bool()>> steps = signIn("");
    steps.insert(steps.end(), {
        // The offer, for the page's first project; Record on the panel.
        [&] {
            auto* record = panelButton(PromptRole::record);
            if (!std::holds_alternative<CallPromptBar::Asking>(bar.presentation()) || !record || !record->get_sensitive())
                return false;
            record->clicked();
            return true;
        },
        [&] {
            if (!panelText(PromptRole::timeLabel).starts_with("\u25CF Recording \u00B7 Harbour House \u00B7 00:02"))
                return false;
            localId = std::get<CallPromptBar::Showing>(bar.presentation()).recording.id.lowercased();
            return textOf("take-state").starts_with("Recording for Harbour House");
        },
        // The page's Stop of plain recordings.
        [&] { return press("record-stop"); },
        [&] {
            seen["page"] = textOf("minutes-message");
            if (!seen["page"].starts_with("Stopped the take for Harbour House") ||
                text("String(!!document.querySelector('#unsent tr[data-local-id=\"" + localId + "\"]'))") != "true")
                return false;
            // Read with nothing dispatched in between: each read of the page runs the main loop, in which the bar
            // may leave the pill for its message.
            if (!std::holds_alternative<CallPromptBar::Saved>(bar.presentation()))
                return false;
            seen["panel"] = panelText(PromptRole::message);
            return true;
        },
        [&] {
            seen["plain rows"] = text("String(document.querySelectorAll('#recordings tr[data-recording-id]').length)");
            seen["recordings message"] = textOf("recordings-message");
            screenshot("home-take-stopped-by-the-page.png");
            evaluateString(view(), "window.discarded = 'pending'; window.pellomarMac.call('discardRecording',"
                                   " {recordingId: '" + localId + "'}).then(() => window.discarded = 'discarded',"
                                   " e => window.discarded = e.message); ''");
            return true;
        },
        [&] {
            seen["discard"] = text("String(window.discarded)");
            return seen["discard"] != "pending";
        },
        [&] {
            application->activate_action("quit");
            return true;
        },
    });
    const std::size_t done = runSteps(application, steps, 180s);
    g_source_remove(sampler);
    ASSERT_EQ(done, steps.size()) << "panel: " << panelText(PromptRole::message) << " | page: "
                                  << textOf("minutes-message") << " | " << textOf("recordings-message");

    EXPECT_EQ(seen["panel"], "Saved to Harbour House. Send it from Minutes.");
    EXPECT_TRUE(seen["page"].starts_with("Stopped the take for Harbour House after 0:0") &&
                seen["page"].ends_with(". It waits under Unsent takes."))
        << seen["page"];
    EXPECT_EQ(seen["plain rows"], "0");
    EXPECT_EQ(seen["recordings message"], "");
    EXPECT_EQ(seen["discard"], "That recording is no longer available.");
    EXPECT_FALSE(fs::exists(folder.path() / "Recordings"));
}

} // namespace
} // namespace pellomar
