// The Minutes page script on a real web view, talking to a message handler of the test's own: the test decides
// when and how each message is answered.

#include "minutes/MinutesPageScript.h"

#include "platform/WebsiteDataStore.h"
#include "support/PageTesting.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace pagetest;
using namespace std::chrono_literals;

// Goes into the injected script through open(), and PayloadsAndResults expects it back as
// frameToken in every message it checks.
constexpr const char* token = "test-frame-token";

// Holds every message but "minutesWatch", which it answers from a script of event lists (an empty list once
// the script has run out).
class ScriptedHandler {
public:
    // A message stays in the list after it is answered. The reply is an owned reference that is
    // released exactly once, by done() or by the destructor, and answered records which of them is
    // responsible.
    struct Message {
        Json body;
        WebKitScriptMessageReply* reply = nullptr;
        // Kept because a reply value has to be created inside a JavaScript context, and answer()
        // may run long after the signal that delivered the message has returned.
        GObjectRef<JSCContext> context;
        bool answered = false;
    };

    explicit ScriptedHandler(WebKitUserContentManager* manager)
    {
        // Connected before the name is registered, so that no message can arrive while nobody
        // listens. Returning TRUE tells WebKit that the reply is taken care of here, possibly
        // later, which is what lets a test leave a call pending.
        g_signal_connect(manager, "script-message-with-reply-received::pellomarMac",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        ScriptedHandler* self) -> gboolean {
                             self->receive(value, reply);
                             return TRUE;
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "pellomarMac", nullptr);
    }
    ~ScriptedHandler()
    {
        // Messages a test never answered still own their reply. Answered ones gave theirs up in
        // done(), so releasing them again would be one unref too many.
        for (auto& message : messages)
            if (!message->answered)
                webkit_script_message_reply_unref(message->reply);
    }

    // Resolves the page's promise with the value, carried over as JSON text. Call it once per
    // message: done() drops the reply reference, after which message.reply must not be used.
    void answer(Message& message, const Json& value)
    {
        auto converted = GObjectRef<JSCValue>::adopt(
            jsc_value_new_from_json(message.context.get(), json::dump(value).c_str()));
        webkit_script_message_reply_return_value(message.reply, converted.get());
        done(message);
    }
    // Rejects the page's promise with this text. The same once-only rule applies as for answer().
    void fail(Message& message, const std::string& text)
    {
        webkit_script_message_reply_return_error_message(message.reply, text.c_str());
        done(message);
    }

    // Unanswered messages in order of arrival, so front() is the oldest and back() the newest. An
    // empty action matches all of them. The pointers stay valid when more messages arrive, because
    // the vector owns each message through a unique_ptr.
    std::vector<Message*> held(const std::string& action = {}) const
    {
        std::vector<Message*> found;
        for (auto& message : messages)
            if (!message->answered && (action.empty() || message->body["action"] == action))
                found.push_back(message.get());
        return found;
    }

    std::vector<std::unique_ptr<Message>> messages;
    // One entry is used per poll, from the front. Each entry is the whole list of events for that
    // poll.
    std::deque<Json> watchReplies;
    // Counts every poll, including those answered with an empty list after watchReplies has run
    // out.
    int watchCount = 0;

private:
    void receive(JSCValue* value, WebKitScriptMessageReply* reply)
    {
        auto message = std::make_unique<Message>();
        g_autofree char* text = jsc_value_to_json(value, 0);
        // A value that has no JSON form or does not parse is stored as a null body instead of
        // being dropped, so each signal adds one message.
        message->body = json::parse(text ? text : "null", 1 << 20).value.value_or(Json());
        // The signal only lends the reply. Without a reference of its own it could be gone by the
        // time a test answers.
        message->reply = webkit_script_message_reply_ref(reply);
        message->context = GObjectRef<JSCContext>::retain(jsc_value_get_context(value));
        auto& stored = *messages.emplace_back(std::move(message));
        if (stored.body["action"] == "minutesWatch") {
            ++watchCount;
            Json events = Json::array();
            if (!watchReplies.empty()) {
                events = watchReplies.front();
                watchReplies.pop_front();
            }
            // Polls are answered before the signal handler returns, so they are recorded in
            // messages but do not show up in held() or disturb the counts the tests make there.
            answer(stored, events);
        }
    }
    void done(Message& message)
    {
        message.answered = true;
        webkit_script_message_reply_unref(message.reply);
    }
};

class MinutesPageScriptTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        // The checking variant returns false when there is no display, where gtk_init() would end
        // the whole test program without this hint.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        standIn = startStandIn(folder.path() / "standin");
        addBridgePages(*standIn);
        config = standInDeployment(*standIn);
        store = std::make_unique<WebsiteDataStore>(config, folder.path() / "data");
    }

    void open(MinutesPageScript::Timers timers, bool withHandler = true)
    {
        page = std::make_unique<PageView>(store->context());
        // The handler and the script must both be in place before the load. The script runs at
        // document start, and whether it defines plMinutesRecorder depends on the handler being
        // there, as the last assertion confirms.
        if (withHandler)
            handler = std::make_unique<ScriptedHandler>(page->manager.get());
        const auto source = MinutesPageScript::source(config, token, timers);
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(page->manager.get(), script);
        webkit_user_script_unref(script);
        ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
        ASSERT_EQ(page->run("return typeof window.plMinutesRecorder;"),
                  (Json{{"value", withHandler ? "object" : "undefined"}}));
    }

    // Starts a call in the page whose outcome lands in window.outcomes[key].
    void startCall(const std::string& key, const std::string& call)
    {
        // Returns 0 at once instead of the promise, so the test gets control back to answer the
        // message. An undefined result is stored as the text '(undefined)', since JSON cannot
        // carry undefined, and a missing error code becomes null. Key and call are pasted in as
        // they are, so a key must not contain a quote.
        page->run("window.outcomes = window.outcomes || {}; window.plMinutesRecorder." + call +
                  ".then((value) => { window.outcomes['" + key + "'] = {value: value === undefined ? '(undefined)'"
                  " : value}; }, (e) => { window.outcomes['" + key + "'] = {error: e.message, code: e.code === "
                  "undefined ? null : e.code}; }); return 0;");
    }
    // Null means not settled yet. A call that resolved with null is still told apart, because its
    // outcome is the object {value: null}.
    Json outcome(const std::string& key) { return page->run("return (window.outcomes || {})['" + key + "'] || null;")["value"]; }
    // If nothing settles in time, this records a failure naming the key and returns null, so the
    // caller's comparison also has something to report.
    Json awaitOutcome(const std::string& key)
    {
        EXPECT_TRUE(pumpUntil([&] { return !outcome(key).is_null(); }, 30s)) << key;
        return outcome(key);
    }

    TemporaryFolder folder{"pellomar-minutes-script"};
    std::unique_ptr<StandIn> standIn;
    DeploymentConfig config;
    std::unique_ptr<WebsiteDataStore> store;
    std::unique_ptr<PageView> page;
    std::unique_ptr<ScriptedHandler> handler;
};

TEST_F(MinutesPageScriptTest, ThirtyThirdPendingCallIsBusyAndLateRepliesAreDropped)
{
    // The short call time-out lets the 31 status calls expire during the test, while the upload's
    // 60 s keep it pending throughout.
    open({.callTimeout = 1500ms, .uploadTimeout = 60s, .pollDelay = 1s});
    // 31 calls and an upload, which has a time-out of its own, fill the 32 places.
    std::string calls;
    for (int i = 0; i < 31; ++i)
        calls += "window.plMinutesRecorder.status().then(() => window.settled.push('ok'), (e) => window.settled.push(e.code));";
    // All in one script run, so none of them can time out before the 33rd call is made.
    EXPECT_EQ(page->run("window.settled = []; window.outcomes = {}; " + calls +
                        "window.plMinutesRecorder.upload('0b9c5a0e-3c9e-4e55-9d7b-1d2c3b4a5f60', 'https://x/')"
                        ".then((value) => { window.outcomes.upload = {value}; });"
                        "return await window.plMinutesRecorder.permission();"),
              (Json{{"error", "The recorder is busy."}, {"code", "busy"}}));
    // Messages reach the handler asynchronously, so the count has to be waited for. 31 status
    // calls and one upload make 32.
    ASSERT_TRUE(pumpUntil([&] { return handler->held().size() == 32; }));
    EXPECT_TRUE(handler->held("minutesPermission").empty()); // the 33rd was never posted

    // Nothing has been answered, so these calls can only settle through the time-out. The handler
    // still holds their messages.
    ASSERT_TRUE(pumpUntil([&] {
        return page->run("return window.settled.length;") == Json{{"value", 31}};
    }, 30s));
    EXPECT_EQ(page->run("return window.settled.every((code) => code === 'timeout');"), (Json{{"value", true}}));
    EXPECT_TRUE(outcome("upload").is_null());

    // A reply after the time-out changes nothing.
    handler->answer(*handler->held("minutesStatus").front(), Json{{"localId", nullptr}});
    pumpFor(300ms); // the late reply may settle nothing meanwhile
    EXPECT_EQ(page->run("return window.settled.length;"), (Json{{"value", 31}}));
    EXPECT_EQ(page->run("return window.settled.includes('ok');"), (Json{{"value", false}}));
    // The upload outlived the other calls' time-out, so its reply still counts.
    handler->answer(*handler->held("minutesUpload").front(), Json{{"ok", true}});
    EXPECT_EQ(awaitOutcome("upload"), (Json{{"value", {{"ok", true}}}}));

    // With the pending calls gone, calls go through again.
    startCall("status", "status()");
    // Of the 31 expired status messages one was answered late, leaving 30. The new call makes 31,
    // so this count shows that it has arrived, and back() picks it rather than an expired one.
    ASSERT_TRUE(pumpUntil([&] { return handler->held("minutesStatus").size() == 31; }));
    handler->answer(*handler->held("minutesStatus").back(), Json{{"state", "idle"}});
    EXPECT_EQ(awaitOutcome("status"), (Json{{"value", {{"state", "idle"}}}}));
}

TEST_F(MinutesPageScriptTest, NothingWithoutTheMessageHandler)
{
    open({}, false);
    EXPECT_EQ(page->run("return typeof window.plMinutesRecorder;"), (Json{{"value", "undefined"}}));
}

TEST_F(MinutesPageScriptTest, NativeErrorTextsAndCodes)
{
    open({});
    struct Case {
        const char* text;
        Json expected;
    };
    // The code is found inside the text, which itself is passed on unchanged. With both words
    // present microphone_denied wins although bridge_changed comes first. A native "busy" gets no
    // code, unlike the script's own refusal in the first test.
    const Case cases[] = {
        {"x bridge_changed y microphone_denied", {{"error", "x bridge_changed y microphone_denied"}, {"code", "microphone_denied"}}},
        {"bridge_changed", {{"error", "bridge_changed"}, {"code", "bridge_changed"}}},
        {"microphone_denied", {{"error", "microphone_denied"}, {"code", "microphone_denied"}}},
        {"busy", {{"error", "busy"}, {"code", nullptr}}},
        {"Recording was not started at the Mac.", {{"error", "Recording was not started at the Mac."}, {"code", nullptr}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Outcomes stay in the page, so every case needs a key of its own. With a shared one,
        // awaitOutcome() would return the previous case's result at once.
        const std::string key = "call" + std::to_string(index++);
        startCall(key, "start({projectCode: 'P-1'})");
        ASSERT_TRUE(pumpUntil([&] { return handler->held("minutesStart").size() == 1; }));
        handler->fail(*handler->held("minutesStart").front(), c.text);
        EXPECT_EQ(awaitOutcome(key), c.expected);
    }
}

TEST_F(MinutesPageScriptTest, PayloadsAndResults)
{
    open({});
    struct Case {
        const char* call;
        Json payload;
        Json reply;
        Json result;
    };
    // Positional arguments become named fields, as in upload('id', ...) giving localId. A field
    // set to undefined is left out of the payload, while null is sent. For discard, signOut and
    // openMicrophoneSettings the reply is ignored and the call resolves with undefined; the other
    // calls hand the reply through.
    const Case cases[] = {
        {"start({projectCode: 'P-1'})", {{"projectCode", "P-1"}}, {{"localId", "a"}}, {{"localId", "a"}}},
        {"start({projectCode: 'P-1', targetNoteId: undefined, meetingDate: '2026-01-02'})",
         {{"projectCode", "P-1"}, {"meetingDate", "2026-01-02"}}, {{"localId", "b"}}, {{"localId", "b"}}},
        {"start({projectCode: 'P-1', targetNoteId: null})", {{"projectCode", "P-1"}, {"targetNoteId", nullptr}},
         nullptr, nullptr},
        {"upload('id', 'https://e/')", {{"localId", "id"}, {"endpointUrl", "https://e/"}}, {{"ok", true}}, {{"ok", true}}},
        {"discard('id')", {{"localId", "id"}}, {{"ignored", 1}}, "(undefined)"},
        {"signOut()", Json::object(), "whatever", "(undefined)"},
        {"openMicrophoneSettings()", Json::object(), nullptr, "(undefined)"},
        {"permission()", Json::object(), "granted", "granted"},
        {"setCallPromptContext({enabled: true, projects: []})", {{"enabled", true}, {"projects", Json::array()}},
         nullptr, nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string key = "call" + std::to_string(index++);
        startCall(key, c.call);
        // Asks for any action, so a call that posted a second message at once could be noticed
        // too.
        ASSERT_TRUE(pumpUntil([&] { return handler->held().size() == 1; }));
        auto& message = *handler->held().front();
        // Both sides pass through text into plain nlohmann::json, whose objects compare without
        // regard to the order of their keys.
        EXPECT_EQ(nlohmann::json::parse(message.body["payload"].dump()), nlohmann::json::parse(c.payload.dump()));
        EXPECT_EQ(message.body["frameToken"], token);
        handler->answer(message, c.reply);
        EXPECT_EQ(awaitOutcome(key), (Json{{"value", c.result}}));
    }
    // No reply is prepared for this one, so the answer has to come from the script itself.
    EXPECT_EQ(page->run("return window.plMinutesRecorder.isAvailable();"), (Json{{"value", true}}));
}

TEST_F(MinutesPageScriptTest, EventsAreDeliveredOnceToEveryListener)
{
    open({.pollDelay = 20ms});
    const Json warning = {{"type", "warning"}, {"localId", "a"}, {"code", "near_limit"}};
    const Json stopped = {{"type", "stopped"}, {"localId", "a"}};
    const Json uploaded = {{"type", "uploaded"}, {"localId", "b"}};
    // Queued before the listeners are added. The second poll repeats the first one's warning,
    // which must not be delivered again, whereas the warning that follows stopped in the third
    // poll must be.
    handler->watchReplies = {Json{warning}, Json{warning}, Json{stopped, warning}, Json{uploaded}, Json{uploaded}};

    // The first listener throws on every event, to show that its failure does not keep events from
    // the second.
    page->run(R"(
        window.seen = []; window.ready = 0;
        window.addEventListener('pl:minutes-recorder-ready', () => { window.ready += 1; });
        window.removeFirst = window.plMinutesRecorder.onEvent(() => { throw new Error('listener failed'); });
        window.removeSecond = window.plMinutesRecorder.onEvent((event) => window.seen.push(event.type));
        return 0;)");
    // Seven polls use up the five scripted lists and two empty ones, so the script has moved on
    // from the last scripted list before the checks.
    ASSERT_TRUE(pumpUntil([&] { return handler->watchCount >= 7; }, 30s));
    EXPECT_EQ(page->run("return window.seen;"), (Json{{"value", {"warning", "stopped", "warning"}}}));
    EXPECT_EQ(page->run("return window.ready;"), (Json{{"value", 1}}));

    // Removing the listeners ends the polling.
    page->run("window.removeFirst(); window.removeSecond(); return 0;");
    // A poll sent before the removal may still arrive; none after it. Fifteen of the 20 ms delays pass meanwhile.
    const int polls = handler->watchCount;
    pumpFor(300ms);
    EXPECT_LE(handler->watchCount, polls + 1);
}

} // namespace
} // namespace pellomar
