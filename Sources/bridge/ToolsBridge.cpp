/*
 * Links a web view's page to native actions: registerOn sets up the message handler and scripts,
 * receive turns each WebKit message into plain values, and handleMessage decides whether and how
 * to act on it. The constructor fills in the collaborators the options leave out and makes the
 * token written into both scripts. A message passes the token comparison, then the origin check,
 * then parsing, and leaves as a Minutes task, a calendar read or a tool task. The reply handler
 * built in receive travels along that path and holds the WebKit reply until the answer is given.
 */
#include "bridge/ToolsBridge.h"

#include "base/SettingsStore.h"
#include "base/GObjectRef.h"
#include "base/Log.h"
#include "base/async/Spawn.h"
#include "bridge/ToolsBridgePageScript.h"
#include "minutes/MinutesBridge.h"
#include "platform/DesktopWorkspace.h"
#include "studio/DeviceCalendarCoordinator.h"
#include "studio/EventKitCalendarReader.h"
#include "studio/ServerShare.h"
#include "recorder/CallRecorder.h"
#include "recorder/PulseMicrophoneSource.h"
#include "recorder/PulseSystemAudioSource.h"
#include "studio/ToolsBridgePolicyStudio.h"
#include "vocabulary/MinutesBridgeError.h"
#include "vocabulary/ToolsBridgePolicyPageValue.h"

#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace pellomar {

namespace {

// Must equal the detail after "::" in the signal name that registerOn connects to, or messages
// would reach no callback.
constexpr const char* handlerName = "pellomarMac";
constexpr const char* frameTokenKey = "frameToken";
constexpr const char* frameRefused = "This frame cannot use Pellomar’s Mac tools.";
constexpr const char* invalidRequest = "Invalid Mac tools request.";

// 32 bytes from the kernel's random source, as hexadecimal text.
std::string makeFrameToken()
{
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. After 20 bytes,
    // for example, the next round asks for 12 at offset 20; EINTR repeats the same request.
    while (filled < bytes.size()) {
        const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // This leaves through the ToolsBridge constructor, so no bridge ever exists without a
            // token.
            throw std::runtime_error("no random bytes for the bridge's frame token");
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string text;
    for (auto byte : bytes) {
        // Two digits and the terminating null. The zero padding turns byte 10 into "0a", so the
        // token always has 64 characters.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Compares without stopping at the first difference, so the time taken says nothing of the token.
bool sameToken(std::string_view given, std::string_view expected)
{
    if (given.size() != expected.size())
        return false;
    // Collects the differing bits of every position: '3' against '1' gives 0x02, and a later equal
    // pair cannot clear it again. Zero at the end means that all the characters matched.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

// Injects into the top frame only, which keeps the token out of subframes, and at document start,
// before the page's own scripts run. The null lists put no limit on the URL, so the token proves
// the main frame but not the site; handleMessage checks the origin separately. The manager takes
// its own reference, so the local one is dropped.
void addScript(WebKitUserContentManager* manager, const std::string& source)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace

// One registered web view, owned by its content manager's message handler.
struct ToolsBridgeRegistration {
    // Weak, so that a registered view does not keep the bridge alive.
    std::weak_ptr<ToolsBridge> bridge;
    // GObject records the address of this field and clears it when the view goes. The struct must
    // therefore stay where it was allocated, neither copied nor moved.
    GWeakRef view;
    // The URL of the document the view's main frame last committed.
    std::optional<std::string> committedURL;

    ToolsBridgeRegistration(std::weak_ptr<ToolsBridge> owner, WebKitWebView* webView) : bridge(std::move(owner))
    {
        g_weak_ref_init(&view, webView);
    }
    ~ToolsBridgeRegistration() { g_weak_ref_clear(&view); }
};

// what() passes on data() as a C string, so every sentence has to be a whole string literal with
// its terminating null, never a part of a longer text.
std::string_view ToolsBridge::Failure::sentence(Kind kind) noexcept
{
    switch (kind) {
    case Kind::elevationsMissing:
        return "Install PL Zidodedudu in Applications first.";
    case Kind::cannotLaunch:
        return "PL Zidodedudu couldn’t be opened.";
    case Kind::cannotOpenFolder:
        return "The Pellomar Tools folder couldn’t be opened.";
    case Kind::installBusy:
        return "Open the Pellomar window and close any existing dialog before installing.";
    case Kind::recordingNotConfirmed:
        return "Recording was not started at the Mac.";
    }
    return {};
}

const char* ToolsBridge::Failure::what() const noexcept
{
    return sentence(kind_).data();
}

std::shared_ptr<ToolsBridge> ToolsBridge::create(DeploymentConfig config, Options options)
{
    // The private Key keeps other code from calling the constructor, which make_shared needs to be
    // public. Shared ownership is required: registerOn and handleMessage rely on weak_from_this
    // and shared_from_this.
    return std::make_shared<ToolsBridge>(Key{}, std::move(config), std::move(options));
}

// Members are initialised in their declared order, with config_ first, so the prompt preferences
// can already read config_.applicationID. The config parameter has been moved from by then; use
// config_ everywhere else.
ToolsBridge::ToolsBridge(Key, DeploymentConfig config, Options options)
    : config_(std::move(config)), updater_(std::move(options.checkForUpdates)),
      callRecorder_(std::move(options.callRecorder)), minutesUploader_(std::move(options.minutesUploader)),
      recordingUptime_(std::move(options.recordingUptime)),
      confirmRecording_(std::move(options.confirmRecording)), shortVersion_(options.shortVersion.value_or("")),
      minutesScriptTimers_(options.minutesScriptTimers),
      callPromptPreferences_(options.callPromptPreferences ? std::move(options.callPromptPreferences)
                                                           : std::make_shared<CallPromptPreferences>(
                                                                 SettingsStore::standard(config_.applicationID))),
      frameToken_(makeFrameToken())
{
    // The options were moved into the members above, so the members are what is tested here.
    if (!updater_)
        throw std::invalid_argument("ToolsBridge needs the update check");
    if (!minutesUploader_)
        throw std::invalid_argument("ToolsBridge needs the Minutes upload client");
    if (!callRecorder_) {
        CallRecorder::Options recorder;
        recorder.applicationID = config_.applicationID;
        recorder.microphone = std::make_shared<PulseMicrophoneSource>();
        recorder.systemAudio = std::make_shared<PulseSystemAudioSource>();
        callRecorder_ = CallRecorder::create(std::move(recorder));
    }
    serverShare_ = options.serverShare ? std::move(options.serverShare) : std::make_shared<ServerShare>(config_);
    // A workspace from the options is borrowed and must outlive its use here; only the default one
    // is owned, through ownWorkspace_.
    workspace_ = options.workspace;
    if (!workspace_) {
        ownWorkspace_ = std::make_unique<DesktopWorkspace>();
        workspace_ = ownWorkspace_.get();
    }
    // The explicit shared_ptr<DeviceCalendarReading> gives both branches of the conditional the
    // same type.
    auto reader = options.deviceCalendar ? std::move(options.deviceCalendar)
                                         : std::shared_ptr<DeviceCalendarReading>(std::make_shared<EventKitCalendarReader>(
                                               SettingsStore::standard(config_.applicationID)));
    deviceCalendar_ = std::make_unique<DeviceCalendarCoordinator>(std::move(reader), options.deviceCalendarTimeoutNanoseconds);

    std::shared_ptr<SystemAudioSource> systemAudio;
    // Has to be tested before canCaptureSystemAudio is moved into the operations below. With a
    // caller's check in place, systemAudio stays null.
    if (!options.canCaptureSystemAudio)
        systemAudio = std::make_shared<PulseSystemAudioSource>();
    // Null when the recorder is another implementation of ToolsBridgeRecording. The store is then
    // the one from the options or, failing that, the standard one.
    const auto* recorder = dynamic_cast<CallRecorder*>(callRecorder_.get());
    MinutesRecordingStore store = options.minutesStore ? std::move(*options.minutesStore)
                                  : recorder && recorder->minutesStore()
                                      ? *recorder->minutesStore()
                                      : MinutesRecordingStore({.applicationID = config_.applicationID});
    MinutesBridge::Operations operations;
    operations.canCaptureSystemAudio = std::move(options.canCaptureSystemAudio);
    // Captures the workspace pointer and not the bridge, so minutes_ holds no reference back to
    // its owner.
    operations.openSettings = [workspace = workspace_] { workspace->openSoundSettings(); };
    operations.clock = options.clock;
    minutes_ = std::make_shared<MinutesBridge>(callRecorder_, std::move(store), minutesUploader_,
                                               std::move(systemAudio), std::move(operations));
    // GLib counts in microseconds: 2,500,000 becomes 2.5 seconds.
    if (!recordingUptime_)
        recordingUptime_ = [] { return static_cast<double>(g_get_monotonic_time()) / 1e6; };
}

// Defined here because the unique_ptr members need the complete types, which the header only
// declares.
ToolsBridge::~ToolsBridge() = default;

void ToolsBridge::registerOn(WebKitWebView* view)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    // Ownership passes to the signal closure below, whose destroy callback deletes it. Each call
    // makes its own registration, so every view keeps its own committed URL.
    auto* registration = new ToolsBridgeRegistration(weak_from_this(), view);

    // Connected before the handler name is registered, so that no message can arrive without a
    // callback to take it.
    g_signal_connect_data(
        manager, "script-message-with-reply-received::pellomarMac",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       ToolsBridgeRegistration* registration) -> gboolean {
            // The strong reference holds the bridge for the whole of receive.
            auto bridge = registration->bridge.lock();
            if (!bridge)
                return FALSE; // the application is going away: WebKit rejects the page's promise
            bridge->receive(*registration, value, reply);
            return TRUE;
        }),
        registration,
        [](gpointer data, GClosure*) { delete static_cast<ToolsBridgeRegistration*>(data); },
        GConnectFlags(0));
    // The content manager lives at least as long as the view that uses it, so the registration outlives this.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, ToolsBridgeRegistration* registration) {
                         // Earlier load events can already show the requested address while the
                         // previous document is still running. Taking it then would judge that
                         // document by another one's origin.
                         if (event != WEBKIT_LOAD_COMMITTED)
                             return;
                         const char* uri = webkit_web_view_get_uri(view);
                         registration->committedURL = uri ? std::optional<std::string>(uri) : std::nullopt;
                     }),
                     registration);

    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handlerName, nullptr);
    addScript(manager, ToolsBridgePageScript::source(config_, frameToken_));
    addScript(manager, MinutesPageScript::source(config_, frameToken_, minutesScriptTimers_));
}

void ToolsBridge::receive(ToolsBridgeRegistration& registration, JSCValue* value, WebKitScriptMessageReply* reply)
{
    // Holds a strong reference until receive ends, or null if the view has gone; handleMessage
    // then gets a null caller.
    auto view = GObjectRef<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&registration.view)));

    // Only the two main-frame scripts know the token.
    bool fromMainFrame = false;
    if (jsc_value_is_object(value) && jsc_value_object_has_property(value, frameTokenKey)) {
        auto token = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(value, frameTokenKey));
        // jsc_value_to_string would also convert other types, an object by running its toString,
        // so only a real string is compared.
        if (jsc_value_is_string(token.get())) {
            g_autofree char* text = jsc_value_to_string(token.get());
            fromMainFrame = sameToken(text, frameToken_);
        }
    }

    // A message the gate refuses anyway is not converted.
    Json body = fromMainFrame ? ToolsBridgePolicy::pageValue(value).value_or(Json()) : Json();
    // The token stops here and does not reach the parsers or the actions. A refused or
    // unconvertible message has left body null, which skips this step.
    if (body.is_object())
        body.erase(frameTokenKey);

    std::optional<Url> frameURL;
    std::string protocol;
    std::string host;
    int port = 0;
    // Before the first commit the URL and the protocol stay empty, so handleMessage refuses the
    // message for want of "https".
    if (registration.committedURL) {
        frameURL = Url::parse(*registration.committedURL);
        if (WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(registration.committedURL->c_str())) {
            if (const char* text = webkit_security_origin_get_protocol(origin))
                protocol = text;
            if (const char* text = webkit_security_origin_get_host(origin))
                host = text;
            // WebKit gives 0 when the port is the default of the protocol, so an https origin on
            // 443 arrives as 0 and one on 8443 as 8443.
            port = webkit_security_origin_get_port(origin);
            webkit_security_origin_unref(origin);
        }
    }

    // The answer may come from a task long after this signal has returned, so the context and the
    // reply are both kept by reference until then.
    auto context = GObjectRef<JSCContext>::retain(jsc_value_get_context(value));
    webkit_script_message_reply_ref(reply);
    // Shared because std::function may be copied: each copy must see the same flag, or two copies
    // could both answer and release the reply twice.
    auto answered = std::make_shared<bool>(false);
    ReplyHandler replyHandler = [context, reply, answered](std::optional<Json> result,
                                                           std::optional<std::string> errorText) {
        if (*answered) {
            Log{"ToolsBridge"}.error("A page message was answered twice; the second answer is dropped");
            return;
        }
        *answered = true;
        // An error text wins over any value. A missing value and a JSON null both reach the page
        // as null.
        if (errorText) {
            webkit_script_message_reply_return_error_message(reply, errorText->c_str());
        } else if (!result || result->is_null()) {
            auto null = GObjectRef<JSCValue>::adopt(jsc_value_new_null(context.get()));
            webkit_script_message_reply_return_value(reply, null.get());
        } else {
            // The result crosses as JSON text and is parsed again in the context of the page that
            // asked.
            const std::string text = json::dump(*result);
            auto converted = GObjectRef<JSCValue>::adopt(jsc_value_new_from_json(context.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply, converted.get());
        }
        // Matches the reference taken before the handler was built. Only the first answer gets
        // this far, so every path has to answer for the reply to be released.
        webkit_script_message_reply_unref(reply);
    };

    handleMessage(body, fromMainFrame, frameURL, protocol, host, port, view.get(), std::move(replyHandler));
}

void ToolsBridge::handleMessage(const Json& body, bool isMainFrame, const std::optional<Url>& frameURL,
                                std::string_view securityProtocol, std::string_view securityHost, int securityPort,
                                const void* caller, ReplyHandler reply)
{
    using namespace ToolsBridgePolicy;

    // Port 0 counts only as the https default: with appPort 443 both 0 and 443 pass, while with
    // appPort 8443 only 8443 does.
    const bool applicationPort =
        securityPort == config_.appPort || (securityPort == 0 && config_.appPort == 443);
    // Comes before any parsing, and each failed check gives the same sentence, so a refused frame
    // learns neither which check failed nor whether its body was valid.
    if (!allowsFrame(config_, isMainFrame, frameURL) || securityProtocol != "https" ||
        securityHost != config_.appHost || !applicationPort) {
        reply(std::nullopt, frameRefused);
        return;
    }

    auto parsed = request(body);
    if (!parsed) {
        reply(std::nullopt, invalidRequest);
        return;
    }

    // Minutes actions leave before the tool switch because they fail differently: the page gets a
    // MinutesBridgeError raw value here, not a sentence.
    if (isMinutesAction(parsed->action)) {
        auto minutes = minutesRequest(config_, parsed->action, parsed->payload);
        if (!minutes) {
            reply(std::nullopt, std::string(MinutesBridgeError::rawValue(MinutesBridgeError::Kind::invalid)));
            return;
        }
        // runMinutes is static and takes the shared pointer as a parameter, which the coroutine
        // stores in its frame. A member coroutine would store only a bare this pointer.
        spawn(runMinutes(shared_from_this(), std::move(*minutes), std::move(reply)), "Minutes action");
        return;
    }

    ToolRequest tool;
    tool.action = parsed->action;
    tool.payload = parsed->payload;
    // Arguments are parsed here, so a bad one is answered at once and no task starts. Each
    // condition assigns the optional and then tests whether it holds a value.
    switch (parsed->action) {
    case Action::startRecording:
        if (!(tool.mode = recordingMode(parsed->payload)))
            return reply(std::nullopt, invalidRequest);
        break;
    case Action::discardRecording:
        if (!(tool.recordingID = recordingID(parsed->payload)))
            return reply(std::nullopt, invalidRequest);
        break;
    case Action::readRecordingChunk:
        if (!(tool.chunk = recordingChunkRequest(parsed->payload)))
            return reply(std::nullopt, invalidRequest);
        break;
    case Action::deviceCalendarEvents: {
        auto calendar = deviceCalendarRequest(parsed->payload);
        if (!calendar)
            return reply(std::nullopt, "Invalid calendar request.");
        // Goes past the tool task and takes the caller along, the same kind of view pointer that
        // cancelDeviceCalendarReads is given to end a page's reads.
        submitCalendarRead(std::move(*calendar), caller, std::move(reply));
        return;
    }
    case Action::setBadge:
        // Tests presence and not the number, so a parsed count of 0 is accepted.
        if (!(tool.badgeCount = badgeCount(parsed->payload)))
            return reply(std::nullopt, "Invalid badge count.");
        break;
    case Action::notify:
        if (!(tool.notification = notificationSpec(config_, parsed->payload)))
            return reply(std::nullopt, "Invalid notification request.");
        break;
    case Action::openWindow:
        if (!(tool.windowURL = windowURL(config_, parsed->payload)))
            return reply(std::nullopt, "Invalid studio path.");
        break;
    // Actions without a case go on with the raw payload alone. One that needs a checked argument
    // needs its own case above and a field in ToolRequest.
    default:
        break;
    }
    spawn(runTool(shared_from_this(), std::move(tool), std::move(reply)), "Mac tools action");
}

} // namespace pellomar
