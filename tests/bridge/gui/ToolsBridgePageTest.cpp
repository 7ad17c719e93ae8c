#include "support/PageTesting.h"

#include "bridge/ToolsBridge.h"
#include "platform/CookieSourceWebKit.h"
#include "platform/WebsiteDataStore.h"
#include "recorder/CallRecorder.h"
#include "studio/ServerShare.h"
#include "support/FakeAudioSources.h"
#include "support/FakeCalendarReader.h"
#include "support/FakeShareMounter.h"
#include "support/FakeStudioMountTable.h"
#include "support/FakeWorkspace.h"
#include "support/ScriptedToolsBridgeRecording.h"
#include "support/TemporaryFolder.h"
#include "support/StandInDeployment.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace pellomar {
namespace {

using namespace pagetest;

constexpr const char* frameRefused = "This frame cannot use Pellomar’s Mac tools.";

class ToolsBridgePageTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gtk::Main::init_gtkmm_internals();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        // Both stand-ins share one certificate, which the data store trusts for the application host.
        standIn = std::make_unique<StandIn>(standInOptions());
        standIn->start(0);
        otherPort = std::make_unique<StandIn>(standInOptions());
        otherPort->start(0);
        // Most tests call the bridge from the blank page: the home page reads the recorder's state by itself.
        addBridgePages(*standIn);
        addBridgePages(*otherPort);

        config = standInDeployment(*standIn);
        config.fileServerAddress = "127.0.0.1";
        config.fileServerPort = 9; // nothing listens there
        store = std::make_unique<WebsiteDataStore>(config, folder.path() / "data");
        ASSERT_TRUE(store->trustsDevelopmentCertificate());
    }

    StandIn::Options standInOptions()
    {
        StandIn::Options options;
        options.dataFolder = folder.path() / "standin";
        return options;
    }

    void makeBridge(std::shared_ptr<ToolsBridgeRecording> recorder)
    {
        ToolsBridge::Options options;
        options.checkForUpdates = [] { return false; };
        options.callRecorder = std::move(recorder);
        options.minutesUploader = std::make_shared<MinutesUpload>(
            config, std::make_shared<WebKitCookieSource>(store->dataManager()));
        options.minutesStore =
            MinutesRecordingStore(MinutesRecordingStore::Options{.root = folder.path() / "MinutesRecordings"});
        options.canCaptureSystemAudio = []() -> Task<bool> { co_return false; };
        options.serverShare = std::make_shared<ServerShare>(config, std::make_shared<FakeStudioMountTable>(),
                                                            std::make_shared<FakeShareMounter>());
        options.workspace = &workspace;
        options.deviceCalendar = calendar;
        bridge = ToolsBridge::create(config, std::move(options));
        page = std::make_unique<PageView>(store->context());
        bridge->registerOn(page->view.get());
    }

    TemporaryFolder folder{"pellomar-bridge-page"};
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<StandIn> otherPort;
    DeploymentConfig config;
    std::unique_ptr<WebsiteDataStore> store;
    FakeWorkspace workspace;
    std::shared_ptr<FakeCalendarReader> calendar = std::make_shared<FakeCalendarReader>();
    std::shared_ptr<ToolsBridge> bridge;
    std::unique_ptr<PageView> page;
};

TEST_F(ToolsBridgePageTest, ToolRoadAnswersThePage)
{
    // The real recorder, on scripted sources.
    CallRecorder::Options options;
    options.directory = folder.path() / "Recordings";
    options.minutesStore = std::make_shared<const MinutesRecordingStore>(
        MinutesRecordingStore::Options{.root = folder.path() / "MinutesRecordings"});
    options.microphone = std::make_shared<FakeMicrophoneSource>();
    options.systemAudio = std::make_shared<FakeSystemAudioSource>();
    auto recorder = CallRecorder::create(std::move(options));
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));

    EXPECT_EQ(page->run("return await window.pellomarMac.call('status');"),
              (Json{{"value", {{"version", PELLOMAR_VERSION}}}}));

    auto status = page->run("return await window.pellomarMac.call('recordingStatus', {});");
    ASSERT_TRUE(status.contains("value")) << status.dump();
    EXPECT_EQ(status["value"]["isRecording"], false);
    EXPECT_EQ(status["value"]["supportsCallAudio"], true);
    EXPECT_TRUE(status["value"]["microphonePermission"].is_string());

    EXPECT_EQ(page->run("return await window.pellomarMac.call('startRecording', {mode: 'CallAudio'});"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    EXPECT_EQ(page->run("return await window.pellomarMac.call('readRecordingChunk', {recordingId: 'x'});"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    // A payload the page cannot send as a dictionary.
    EXPECT_EQ(page->run("return await window.pellomarMac.call('status', [1, 2]);"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
}

// A page that refers to one large string many times cannot make the application copy it each time: past the
// byte budget the message is refused as a payload it cannot read; below it the call is answered as ever.
TEST_F(ToolsBridgePageTest, AMessagePastTheByteBudgetIsRefused)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    EXPECT_EQ(page->run("return await window.pellomarMac.call('status', {list: Array(400).fill('x'.repeat(1 << 20))});"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    EXPECT_EQ(page->run("return await window.pellomarMac.call('recordingStatus',"
                        " {list: Array(3).fill('x'.repeat(1 << 20))});"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_EQ(page->run("return await window.pellomarMac.call('status', {list: Array(1).fill('x'.repeat(1 << 20))});"),
              (Json{{"value", {{"version", PELLOMAR_VERSION}}}}));
}

// An object shared by many paths is converted once: a message within the limits arrives whole, and one that
// doubles at each level is refused without holding up the application, also when it is posted past the page
// script's check (as a page that replaced what the check relies on could).
TEST_F(ToolsBridgePageTest, SharedObjectsDoNotHoldUpTheApplication)
{
    makeBridge(std::make_shared<ScriptedToolsBridgeRecording>());
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    EXPECT_EQ(page->run("let v = {text: 'shared'}; for (let i = 0; i < 10; i++) v = {a: v, b: v};"
                        " return await window.pellomarMac.call('status', {v});"),
              (Json{{"value", {{"version", PELLOMAR_VERSION}}}}));

    const std::string doubling = "let v = {}; for (let i = 0; i < 62; i++) v = {a: v, b: v};";
    EXPECT_EQ(page->run(doubling + " return await window.pellomarMac.call('status', {v});"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));

    // The longest the main loop went without running a 5 ms tick while the application answered.
    struct Ticks {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
    } ticks;
    const guint source = g_timeout_add(5, G_SOURCE_FUNC(+[](Ticks* ticks) {
                                           const auto now = std::chrono::steady_clock::now();
                                           ticks->longest = std::max(ticks->longest, now - ticks->last);
                                           ticks->last = now;
                                           return G_SOURCE_CONTINUE;
                                       }),
                                       &ticks);
    pumpFor(50ms);
    ticks.longest = {};
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(page->run(doubling + " return await window.webkit.messageHandlers.pellomarMac.postMessage("
                                       "{action: 'status', payload: {v}, frameToken: '" + bridge->frameToken() + "'});"),
                  (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    g_source_remove(source);
    const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest);
    RecordProperty("longestMainLoopStallMs", static_cast<int>(stalled.count()));
    std::cout << "longest main-loop stall around three doubling messages: " << stalled.count() << " ms\n";
    // A conversion that copied every path would walk 2^62 of them and never return. One that recognises the
    // shared object takes well under a millisecond (bench_page_values, SharedReferences62, holds that figure);
    // what the loop waits beyond it here is the scheduler's: on a machine loaded four times over its cores the
    // loop was seen to wait up to 0.8 s. Five seconds tells a refusal that ends from one that does not, also there.
    EXPECT_LT(stalled, 5s);
}

// What the check read is what is posted: a getter runs once, when the web view's copy is made, so a value that
// changes on a later read cannot slip something the web view would never deliver past the check.
TEST_F(ToolsBridgePageTest, TheCheckedCopyIsWhatIsPosted)
{
    makeBridge(std::make_shared<ScriptedToolsBridgeRecording>());
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    const char* calls = R"(
        const nest = (levels) => { let v = 1; for (let i = 0; i < levels; i++) v = {a: v}; return v; };
        const changing = (later) => { let reads = 0; return {get a() { return ++reads >= 3 ? later : 'early'; }}; };
        const settle = (promise) => Promise.race([
            promise.then((v) => JSON.stringify(v), (e) => 'error ' + e.message),
            new Promise((resolve) => setTimeout(() => resolve('unsettled'), 5000))]);
        return {
            deep: await settle(window.pellomarMac.call('notify', changing(nest(40000)))),
            fn: await settle(window.pellomarMac.call('notify', changing(() => 1))),
            minutesDeep: await settle(window.plMinutesRecorder.setCallPromptContext(changing(nest(40000)))),
            minutesFn: await settle(window.plMinutesRecorder.setCallPromptContext(changing(() => 1))),
        };
    )";
    // The copy holds {a: 'early'}: answered as the rules answer that payload.
    EXPECT_EQ(page->run(calls)["value"],
              (Json{{"deep", "error Invalid notification request."}, {"fn", "error Invalid notification request."},
                    {"minutesDeep", "error invalid_request"}, {"minutesFn", "error invalid_request"}}));
}

// What the web view would never deliver is refused by the page script at once, with the answer the application
// gives a payload it cannot read; the Minutes recorder refuses it with a code instead of waiting out its time-out.
TEST_F(ToolsBridgePageTest, PayloadsTheWebViewCannotCarryAreRefusedAtOnce)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    // Each call races a timer: a call that never settles shows as "unsettled" instead of hanging the test.
    const char* calls = R"(
        const nest = (levels) => { let v = 1; for (let i = 0; i < levels; i++) v = {a: v}; return v; };
        const withFunction = [1]; withFunction.f = () => 1;
        const payloads = {
            function: {f: () => 1}, symbol: {s: Symbol('x')}, node: {n: document.body}, window: {w: window},
            promise: {p: Promise.resolve()}, arrayProperty: {a: withFunction}, deep: nest(40000),
            throwingGetter: {get g() { throw new Error('no'); }},
        };
        const settle = (promise) => Promise.race([
            promise.then(() => 'resolved', (e) => e.message + (e.code === undefined ? '' : ' [' + e.code + ']')),
            new Promise((resolve) => setTimeout(() => resolve('unsettled'), 5000))]);
        const outcomes = {};
        for (const [name, payload] of Object.entries(payloads)) {
            outcomes[name] = await settle(window.pellomarMac.call('recordingStatus', payload));
            outcomes['minutes ' + name] = await settle(window.plMinutesRecorder.setCallPromptContext(payload));
        }
        outcomes.action = await settle(window.pellomarMac.call(Symbol('status')));
        return outcomes;
    )";
    auto outcomes = page->run(calls)["value"];
    ASSERT_TRUE(outcomes.is_object()) << outcomes.dump();
    for (const auto& [name, outcome] : outcomes.items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome, name.starts_with("minutes ")
                               ? "The request holds a value that cannot be sent to the recorder. [invalid_request]"
                               : "Invalid Mac tools request.");
    }
    EXPECT_EQ(outcomes.size(), 17u);
    EXPECT_TRUE(recorder->calls.empty());

    // The check refuses nothing the application reads: nesting to the application's limit still arrives, as do
    // values the web view clones (a date, a map, an instance of a page class).
    EXPECT_EQ(page->run("let v = 1; for (let i = 0; i < 63; i++) v = {a: v};"
                        " return await window.pellomarMac.call('status', v);"),
              (Json{{"value", {{"version", PELLOMAR_VERSION}}}}));
    EXPECT_EQ(page->run("let v = 1; for (let i = 0; i < 64; i++) v = {a: v};"
                        " return await window.pellomarMac.call('status', v);"),
              (Json{{"error", "Invalid Mac tools request."}, {"code", nullptr}}));
    EXPECT_EQ(page->run("const shared = {d: new Date(0), m: new Map([[1, 2]]), c: new (class { constructor() {"
                        " this.x = 1; } })()}; return await window.pellomarMac.call('status', {one: shared, two: shared});"),
              (Json{{"value", {{"version", PELLOMAR_VERSION}}}}));
}

TEST_F(ToolsBridgePageTest, MinutesRoadAnswersThePage)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));

    auto status = page->run("return await window.plMinutesRecorder.status();");
    ASSERT_TRUE(status.contains("value")) << status.dump();
    EXPECT_EQ(status["value"]["localId"], nullptr);
    EXPECT_EQ(status["value"]["state"], "idle");
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"minutesSnapshot"});

    // Nobody is signed in to the stand-in: no take is anyone's to list.
    EXPECT_EQ(page->run("return await window.plMinutesRecorder.listUnsent();"), (Json{{"value", Json::array()}}));
    EXPECT_EQ(page->run("return await window.pellomarMac.call('minutesStatus', {extra: 1});"),
              (Json{{"error", "invalid_request"}, {"code", nullptr}}));
    EXPECT_EQ(page->run("return await window.plMinutesRecorder.start({projectCode: 'P-1'});"),
              (Json{{"error", "auth_required"}, {"code", nullptr}}));
}

// Work still running holds the bridge after its page, the application's reference and the data store are gone
// (the order a window and then the application go away in); when it ends, its answer goes nowhere and the
// bridge goes last, with the Minutes client and its cookie source.
TEST_F(ToolsBridgePageTest, ARequestStillRunningWhenItsPageAndTheDataStoreGoEndsQuietly)
{
    Gate hold;
    hold.close();
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    recorder->hold = &hold;
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    for (const char* call : {"window.pellomarMac.call('recordingStatus', {})", "window.plMinutesRecorder.status()"})
        page->run(std::string(call) + "; return 0;");
    ASSERT_TRUE(pumpUntil([&] { return recorder->calls.size() == 2; }));

    std::weak_ptr<ToolsBridge> held = bridge;
    page.reset();
    bridge.reset();
    store.reset();
    pumpFor(200ms); // the held call keeps the bridge meanwhile
    ASSERT_FALSE(held.expired()) << "nothing was in flight";
    hold.open();
    EXPECT_TRUE(pumpUntil([&] { return held.expired(); }));
    pumpFor(200ms);
}

TEST_F(ToolsBridgePageTest, StudioAndCalendarRoadsAnswerThePage)
{
    calendar->batch.occurrences.push_back(DeviceCalendarOccurrence{
        "e1", "Review", false, SystemTime(std::chrono::seconds(1'767'268'800)),
        SystemTime(std::chrono::seconds(1'767'272'400)), "Work"});
    makeBridge(std::make_shared<ScriptedToolsBridgeRecording>());
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));

    // Key order is the page's; the keys and values are ours.
    EXPECT_EQ(nlohmann::json::parse(page->run("return await window.pellomarMac.call('serverStatus');").dump()),
              nlohmann::json::parse(R"({"value": {"mounted": false, "reachable": false, "host": "127.0.0.1", "share": "Data"}})"));
    EXPECT_EQ(page->run("return await window.pellomarMac.call('revealProjectFolder', {path: '/abs'});"),
              (Json{{"error", "That project folder path isn’t valid."}, {"code", nullptr}}));

    auto events = page->run("return await window.pellomarMac.call('deviceCalendarEvents',"
                            " {fromMs: 1767225600000, toMs: 1767312000000, ask: false});");
    ASSERT_TRUE(events.contains("value")) << events.dump();
    EXPECT_EQ(events["value"]["access"], "granted");
    ASSERT_EQ(events["value"]["events"].size(), 1u);
    EXPECT_EQ(events["value"]["events"][0]["title"], "Review");
    EXPECT_EQ(page->run("return await window.pellomarMac.call('deviceCalendarEvents', {fromMs: 5});"),
              (Json{{"error", "Invalid calendar request."}, {"code", nullptr}}));
    EXPECT_EQ(calendar->ranges.size(), 1u);
}

TEST_F(ToolsBridgePageTest, StandInHomePageButtonsReachTheApplication)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    recorder->statusValue.microphonePermission = "granted";
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.homePage()));
    EXPECT_EQ(page->run("return [document.getElementById('bridge-state').textContent,"
                        " document.getElementById('minutes-state').textContent];"),
              (Json{{"value", {"window.pellomarMac is available", "window.plMinutesRecorder is available"}}}));

    page->run("document.querySelector('button[data-bridge=recordingStatus]').click(); return 0;");
    ASSERT_TRUE(pumpUntil([&] {
        return page->run("return document.getElementById('output').textContent.startsWith('recordingStatus\\n');") ==
               Json{{"value", true}};
    }));
    // The reply shown is the recorder's (the page also reads the recorder's state by itself, so its calls are
    // not counted).
    auto shown = page->run("return JSON.parse(document.getElementById('output').textContent.split('\\n').slice(1).join('\\n'));");
    EXPECT_EQ(shown["value"]["microphonePermission"], "granted");
}

TEST_F(ToolsBridgePageTest, FramesAndPageScriptsWithoutTheTokenAreRefused)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    makeBridge(recorder);
    ASSERT_TRUE(page->load(config.origin() + "/bridge/frames?other=" + otherPort->origin()));
    ASSERT_TRUE(pumpUntil([&] {
        return page->run("return Object.keys(window.frameResults).length;") == Json{{"value", 2}};
    }));
    auto frames = page->run("return window.frameResults;")["value"];
    for (const char* name : {"same", "other"}) {
        SCOPED_TRACE(name);
        const auto& frame = frames[name];
        EXPECT_EQ(frame["handler"], "object"); // every frame sees the page world's handler ...
        EXPECT_EQ(frame["error"], frameRefused); // ... and is refused
        EXPECT_FALSE(frame.contains("reply"));
        EXPECT_EQ(frame["bridge"], "undefined");
        EXPECT_EQ(frame["minutes"], "undefined");
    }

    // The main frame's own page script cannot post past the bridge object either.
    EXPECT_EQ(page->run("return await window.webkit.messageHandlers.pellomarMac.postMessage("
                        "{action: 'recordingStatus', payload: {}});"),
              (Json{{"error", frameRefused}, {"code", nullptr}}));
    EXPECT_TRUE(recorder->calls.empty());

    // The objects' functions do not give the token away.
    auto text = page->run("return String(window.pellomarMac.call) + Object.getOwnPropertyNames(window.pellomarMac)"
                          " + String(window.plMinutesRecorder.status) + String(window.plMinutesRecorder.onEvent);");
    ASSERT_TRUE(text["value"].is_string());
    EXPECT_EQ(text["value"].get<std::string>().find(bridge->frameToken()), std::string::npos);

    EXPECT_EQ(page->run("return await window.pellomarMac.call('recordingStatus');")["value"]["isRecording"], false);
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"status"});
}

TEST_F(ToolsBridgePageTest, OtherOriginsGetNeitherObject)
{
    auto recorder = std::make_shared<ScriptedToolsBridgeRecording>();
    makeBridge(recorder);
    // The application host on another port is another origin.
    ASSERT_TRUE(page->load(otherPort->origin() + "/bridge/blank"));
    EXPECT_EQ(page->run("return [typeof window.pellomarMac, typeof window.plMinutesRecorder];"),
              (Json{{"value", {"undefined", "undefined"}}}));
    EXPECT_EQ(page->run("return await window.webkit.messageHandlers.pellomarMac.postMessage("
                        "{action: 'recordingStatus', payload: {}});"),
              (Json{{"error", frameRefused}, {"code", nullptr}}));
    EXPECT_TRUE(recorder->calls.empty());

    // Back on the application's origin both are there again.
    ASSERT_TRUE(page->load(config.origin() + "/bridge/blank"));
    EXPECT_EQ(page->run("return [typeof window.pellomarMac, typeof window.plMinutesRecorder];"),
              (Json{{"value", {"object", "object"}}}));
}

TEST_F(ToolsBridgePageTest, PageScriptCannotReplaceTheObjects)
{
    makeBridge(std::make_shared<ScriptedToolsBridgeRecording>());
    ASSERT_TRUE(page->load(config.homePage()));
    const char* attempts = R"(
        const outcomes = [];
        const attempt = (name, step) => { try { step(); outcomes.push(name + ':ran'); } catch (e) { outcomes.push(name + ':threw'); } };
        const bridge = window.pellomarMac, recorder = window.plMinutesRecorder;
        attempt('assign', () => { window.pellomarMac = {}; window.plMinutesRecorder = {}; });
        attempt('delete', () => { delete window.pellomarMac; delete window.plMinutesRecorder; });
        attempt('define', () => Object.defineProperty(window, 'pellomarMac', {value: {}}));
        attempt('defineMinutes', () => Object.defineProperty(window, 'plMinutesRecorder', {get() { return {}; }}));
        attempt('method', () => { 'use strict'; bridge.call = () => 'forged'; });
        attempt('minutesMethod', () => { 'use strict'; recorder.status = () => 'forged'; });
        return {outcomes, sameBridge: window.pellomarMac === bridge, sameRecorder: window.plMinutesRecorder === recorder,
                frozen: Object.isFrozen(bridge) && Object.isFrozen(recorder),
                reply: await window.pellomarMac.call('status')};
    )";
    auto result = page->run(attempts)["value"];
    EXPECT_EQ(result["outcomes"], (Json{"assign:ran", "delete:ran", "define:threw", "defineMinutes:threw",
                                        "method:threw", "minutesMethod:threw"}));
    EXPECT_EQ(result["sameBridge"], true);
    EXPECT_EQ(result["sameRecorder"], true);
    EXPECT_EQ(result["frozen"], true);
    EXPECT_EQ(result["reply"], (Json{{"version", PELLOMAR_VERSION}}));
}

} // namespace
} // namespace pellomar
