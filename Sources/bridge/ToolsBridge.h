#pragma once

// The application's one door from the web page: registers the "pellomarMac" message handler and the two page
// scripts in each web view, lets a message through only from the main frame of the web application's origin,
// runs its action and answers the page exactly once.
//
// WebKitGTK's script-message signal says nothing of the frame that sent a message, and every subframe sees the
// page world's message handlers. So the main-frame scripts carry a token made for this run of the application,
// which a subframe cannot read; the gate takes a message that carries it as one from the main frame, and takes
// the frame's URL and security origin from the web view's committed main-frame URL.
//
// Main thread only. Create it with ToolsBridge::create: the tasks of the page's messages keep it alive.

#include "base/Clock.h"
#include "base/DeploymentConfig.h"
#include "base/Json.h"
#include "base/Unicode.h"
#include "base/async/Cancellation.h"
#include "base/async/Task.h"
#include "minutes/MinutesPageScript.h"
#include "minutes/MinutesUpload.h"
#include "prompts/CallPromptServices.h"
#include "recorder/ToolsBridgeRecording.h"
#include "stores/MinutesRecordingStore.h"
#include "studio/StudioToolCommands.h"
#include "vocabulary/CallRecorderRecords.h"
#include "vocabulary/ToolsBridgePolicy.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace pellomar {

class DeviceCalendarCoordinator;
class DeviceCalendarReading;
class ExtensionInstallDialogs;
class MinutesBridge;
class ServerShare;
class SystemAudioSource;
class Workspace;
struct DeviceCalendarRequest;
struct ToolsBridgeRegistration;

class ToolsBridge : public std::enable_shared_from_this<ToolsBridge>, public CallPromptServices {
public:
    using RecordingMode = ToolsBridgePolicy::RecordingMode;
    using Status = CallRecorderRecords::Status;

    // The bridge's own failures; what() is the sentence the page or the user sees.
    class Failure : public std::exception {
    public:
        enum class Kind : std::uint8_t {
            elevationsMissing,
            cannotLaunch,
            cannotOpenFolder,
            installBusy,
            recordingNotConfirmed,
        };

        explicit Failure(Kind kind) noexcept : kind_(kind) {}
        Kind kind() const noexcept { return kind_; }
        const char* what() const noexcept override;
        static std::string_view sentence(Kind kind) noexcept;

    private:
        Kind kind_;
    };

    // Answers one page message: a value and no text, or no value and the text that rejects the page's promise.
    using ReplyHandler = std::function<void(std::optional<Json> value, std::optional<std::string> errorText)>;
    // Makes the Minutes take a page start records into (the Minutes bridge's step).
    using PrepareMinutes = std::function<Task<MinutesTake>()>;

    struct Options {
        // The update check; true when it started.
        std::function<bool()> checkForUpdates;
        // None: a CallRecorder on the sound server's microphone and output, with the standard folders of the
        // deployment's application id.
        std::shared_ptr<ToolsBridgeRecording> callRecorder;
        // The studio file server's share. None: one on the desktop's own mount services.
        std::shared_ptr<ServerShare> serverShare;
        // Where folders are revealed and the sound settings open. None: the desktop's own.
        Workspace* workspace = nullptr;
        // The device calendars the page reads. None: the desktop's calendar store.
        std::shared_ptr<DeviceCalendarReading> deviceCalendar;
        // How long a calendar read may take before it ends as timed out.
        std::uint64_t deviceCalendarTimeoutNanoseconds = 110'000'000'000;
        // The Minutes upload client, also the source of the signed-in owner's key. Required: it reads the cookies
        // of the application's website data store.
        std::shared_ptr<const MinutesUpload> minutesUploader;
        // The take store the Minutes bridge works on. None: the recorder's own when it is a CallRecorder (so both
        // share one store), else the store at the standard location of the deployment's application id.
        std::optional<MinutesRecordingStore> minutesStore;
        // Whether a new take records call audio. None: the system-audio preflight of the sound server's output.
        std::function<Task<bool>()> canCaptureSystemAudio;
        // The Minutes bridge's clock; none: the system clock.
        const Clock* clock = nullptr;
        // Seconds of system uptime. None: the monotonic clock.
        std::function<double()> recordingUptime;
        // When set, answers in place of the consent sheet: true approves, false declines.
        std::function<Task<bool>(RecordingMode)> confirmRecording;
        // The short version string "status" reports; none: the empty string.
        std::optional<std::string> shortVersion = std::string(PELLOMAR_VERSION);
        MinutesPageScript::Timers minutesScriptTimers;
        // The per-owner prompt settings. None: the store on the standard settings of the deployment's application
        // id.
        std::shared_ptr<CallPromptPreferences> callPromptPreferences;
    };

    static std::shared_ptr<ToolsBridge> create(DeploymentConfig config, Options options);
    ~ToolsBridge();
    ToolsBridge(const ToolsBridge&) = delete;
    ToolsBridge& operator=(const ToolsBridge&) = delete;

    // Adds the message handler "pellomarMac" (page world) and the two page scripts (document start, main frame
    // only) to the view's content manager, and follows the view's committed main-frame URL for the gate. Call it
    // once per view, before its first load.
    void registerOn(WebKitWebView* view);

    // The gate: answers through `reply` exactly once per message. `frameURL` and the security origin's protocol,
    // host and port describe the sending frame; `caller` is the requesting web view, if it is still there.
    void handleMessage(const Json& body, bool isMainFrame, const std::optional<Url>& frameURL,
                       std::string_view securityProtocol, std::string_view securityHost, int securityPort,
                       const void* caller, ReplyHandler reply);

    // Ends the pending calendar reads of a web view's page: when its window closes or its content process ends.
    void cancelDeviceCalendarReads(const void* webView);

    // Starts the Minutes bridge's background continuation of partly sent takes; once, at launch.
    void resumeMinutesContinuations();

    // The page's start: the start gate, consent, then the recorder; with `prepareMinutes`, a Minutes take.
    Task<Status> startRecordingFromPage(RecordingMode mode, PrepareMinutes prepareMinutes);

    // The page's own microphone request: only the main frame of the application's origin asking for the microphone
    // alone, through the start gate and the consent sheet; `authorizeMicrophone` then gives the answer.
    // `document` is cancelled when the requesting document is replaced: its sheet goes, refusing without a cool-down.
    Task<bool> webMediaCaptureDecision(bool isMainFrame, std::optional<Url> url, std::string securityProtocol,
                                       std::string securityHost, int securityPort, bool isMicrophoneOnly,
                                       std::function<Task<bool>()> authorizeMicrophone,
                                       CancellationToken document = {});

    // ---- menu actions; each returns at once and shows a failure through present()
    void startMicRecordingFromMenu();
    void startCallRecordingFromMenu();
    void stopRecordingFromMenu();
    void openServerFromMenu();
    void openElevationsFromMenu();
    void installExtensionFromMenu();
    // Shows a failure: a sheet on the active window when it is visible without a sheet, else an application-modal
    // alert, and nothing while the extension installer's dialogs are open.
    void present(std::exception_ptr error);

    // ---- studio tools
    // Opens the Pellomar Tools folder in the file manager, making it on first use.
    void openToolsFolder();
    Task<void> launchElevations();
    // True when installed, false when the user stopped at one of the two choices.
    Task<bool> installExtension();

    // ---- the page's call-prompt context
    // Keeps the pushed project list for the signed-in owner; a disabled push, or one while signing out,
    // withdraws it.
    Task<void> setCallPromptContext(ToolsBridgePolicy::CallPromptContextRequest request);
    // Removes the stored context (telling the prompt panel); with `cancelPendingPush`, a push still looking up
    // its owner is dropped too.
    void clearCallPromptContext(bool cancelPendingPush);
    // The signed-in owner's key; none when nobody is signed in or while signing out.
    Task<std::optional<std::string>> currentCallPromptOwner() override;

    // ---- the call-prompt services of the prompt panel and the prompt menu
    CallPromptPreferences& callPromptPreferences() override { return *callPromptPreferences_; }
    void setOnCallPromptInvalidated(std::function<void()> callback) override
    {
        onCallPromptInvalidated_ = std::move(callback);
    }
    const std::function<void()>& onCallPromptInvalidated() const override { return onCallPromptInvalidated_; }
    Task<std::optional<NativeCallPromptContext>> currentCallPromptContext() override;
    bool isCallPromptGateHeld() const override;
    Task<bool> isBusyForCallPrompt() override;
    Task<MinutesSnapshot> callPromptMinutesSnapshot() override;
    Task<Uuid> startRecordingFromCallPrompt(ToolsBridgePolicy::CallPromptProject project, std::string offeredTo,
                                            Uuid session, std::string app) override;
    // Stops the panel's take whenever it is the one recording, even when the owner can no longer be looked up:
    // the user pressed Stop. Any other take needs the signed-in owner.
    Task<void> stopRecordingFromCallPrompt(Uuid id, std::string owner) override;
    Task<CallPromptDelivery> sendCallPromptTake(Uuid id, std::string owner, std::string projectCode) override;
    void openCallPromptMicrophoneSettings() override;

    const std::shared_ptr<ToolsBridgeRecording>& callRecorder() const { return callRecorder_; }
    const std::shared_ptr<const MinutesUpload>& minutesUploader() const { return minutesUploader_; }
    const std::shared_ptr<MinutesBridge>& minutes() const { return minutes_; }
    const std::string& frameToken() const { return frameToken_; }

    // ---- state that owners and the other operations of the bridge read and set
    std::optional<NativeCallPromptContext> callPromptContext;
    std::uint64_t contextPushGeneration = 0;
    bool isSigningOut = false;
    bool isStartingCallPrompt = false;
    bool isInstalling = false;
    bool isStartingPageRecording = false;
    std::optional<double> pageRecordingCooldownUntil;

    // ---- late-bound callbacks of the application and the prompt panel, read at the moment of use
    std::function<GtkWindow*()> activeWindow;
    std::function<bool()> isQuitInProgress;
    std::function<void(int count)> onSetBadge;
    std::function<Task<bool>(ToolsBridgePolicy::NotificationSpec)> onNotify;
    std::function<void(const Url& url)> onOpenWindow;
    // The install command's three dialogs; none: the GTK ones.
    std::shared_ptr<ExtensionInstallDialogs> installDialogs;
    // Where the elevations tool is looked for; none: "/Applications" and the home folder's "Applications".
    std::optional<ToolsBridgePolicy::ApplicationsFolders> applicationsFolders;

    // How long page starts stay refused after the user declined.
    static constexpr double pageRecordingCooldownSeconds = 30;

private:
    struct Key {};

public:
    ToolsBridge(Key, DeploymentConfig config, Options options);

private:
    enum class RecordingConfirmation { approved, declined, unavailable };

    // What the tool dispatch needs beyond the action: the values the gate parsed.
    struct ToolRequest {
        ToolsBridgePolicy::Action action = ToolsBridgePolicy::Action::status;
        Json payload;
        std::optional<RecordingMode> mode;
        std::optional<Uuid> recordingID;
        std::optional<ToolsBridgePolicy::RecordingChunkRequest> chunk;
        std::optional<int> badgeCount;
        std::optional<ToolsBridgePolicy::NotificationSpec> notification;
        std::optional<Url> windowURL;
    };

    friend struct ToolsBridgeRegistration;

    // The message entry: the frame facts and the body of one message of a registered view.
    void receive(ToolsBridgeRegistration& registration, JSCValue* value, WebKitScriptMessageReply* reply);

    static Task<void> runMinutes(std::shared_ptr<ToolsBridge> self, ToolsBridgePolicy::MinutesRequest request,
                                 ReplyHandler reply);
    Task<Json> performMinutes(ToolsBridgePolicy::MinutesRequest request);
    // The text of a Minutes action's failure.
    static std::string minutesErrorText(std::exception_ptr error);
    void submitCalendarRead(DeviceCalendarRequest request, const void* caller, ReplyHandler reply);

    static Task<void> runTool(std::shared_ptr<ToolsBridge> self, ToolRequest request, ReplyHandler reply);
    Task<Json> performTool(const ToolRequest& request);
    // The studio tool actions of the page (openToolsFolder ... revealProjectFolder).
    Task<Json> performStudioTool(const ToolRequest& request);
    // The text of a tool action's failure.
    static std::string toolErrorText(std::exception_ptr error);

    Task<RecordingConfirmation> showRecordingConfirmation(RecordingMode mode, CancellationToken token = {});
    // Clears the shared start gate when the start that set it ends.
    struct GateHold {
        ToolsBridge* bridge = nullptr;
        ~GateHold()
        {
            if (bridge)
                bridge->isStartingPageRecording = false;
        }
    };
    // The page start's gate and consent, without the recorder: true when approved and nothing since refuses.
    // Sets the start gate and hands it to `hold` once the gate is passed. A cancelled `token` refuses.
    Task<bool> passPageRecordingGate(RecordingMode mode, GateHold& hold, CancellationToken token = {});
    Task<void> startRecordingFromMenu(RecordingMode mode);
    void startFromMenu(RecordingMode mode);
    // Tells the prompt panel to withdraw an open offer.
    void invalidateCallPrompt()
    {
        if (onCallPromptInvalidated_)
            onCallPromptInvalidated_();
    }
    // The start step that the Minutes bridge runs for a call-prompt start: the take, the checks again, the recorder.
    Task<Status> startCallPromptTake(RecordingMode mode, std::function<Task<MinutesTake>()> makeTake,
                                     ToolsBridgePolicy::CallPromptProject project, std::string offeredTo,
                                     Uuid session, std::string app);
    // The call-prompt start's checks of the context and the owner's settings; throws MinutesBridgeError.
    void checkCallPromptStart(const ToolsBridgePolicy::CallPromptProject& project, const std::string& offeredTo,
                              const Uuid& session, const std::string& app) const;
    double uptime() const { return recordingUptime_(); }
    bool quitInProgress() const { return isQuitInProgress && isQuitInProgress(); }

    DeploymentConfig config_;
    std::function<bool()> updater_;
    std::shared_ptr<ToolsBridgeRecording> callRecorder_;
    std::shared_ptr<const MinutesUpload> minutesUploader_;
    std::shared_ptr<MinutesBridge> minutes_;
    std::shared_ptr<ServerShare> serverShare_;
    std::unique_ptr<Workspace> ownWorkspace_;
    Workspace* workspace_ = nullptr;
    std::unique_ptr<DeviceCalendarCoordinator> deviceCalendar_;
    std::function<double()> recordingUptime_;
    std::function<Task<bool>(RecordingMode)> confirmRecording_;
    std::string shortVersion_;
    MinutesPageScript::Timers minutesScriptTimers_;
    std::shared_ptr<CallPromptPreferences> callPromptPreferences_;
    std::function<void()> onCallPromptInvalidated_;
    // Made once per run; only the main-frame scripts carry it.
    std::string frameToken_;
};

} // namespace pellomar
