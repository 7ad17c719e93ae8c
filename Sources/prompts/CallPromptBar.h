#pragma once

// The controller of the floating call prompt panel: offers to record a detected call for one of the page's
// projects, shows the running recording, and reports how the take was saved and sent. It is the one consumer
// of the call detector and the one owner of a prompt state machine; all recording work goes through the
// bridge's call-prompt services. Main thread only.

#include "base/DeploymentConfig.h"
#include "base/Unicode.h"
#include "base/WeakAnchor.h"
#include "base/async/Cancellation.h"
#include "prompts/CallActivity.h"
#include "prompts/CallDetector.h"
#include "prompts/CallPromptFailure.h"
#include "prompts/CallPromptServices.h"
#include "prompts/CallPromptState.h"
#include "prompts/PromptView.h"
#include "vocabulary/NavigationPolicy.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellomar {

class CallPromptBar {
public:
    struct Offer {
        CallActivity activity;
        NativeCallPromptContext context;
        double shownAt; // seconds of uptime when the offer appeared
    };

    struct Recording {
        Uuid id;           // the take's local id
        std::string owner; // the owner key the take was offered to
        ToolsBridgePolicy::CallPromptProject project;

        friend bool operator==(const Recording&, const Recording&) = default;
    };

    enum class Delivery { sending, sent, partlySent, partlyNeedsSend, savedOnly };

    struct Asking { Offer offer; };
    struct Showing { Recording recording; }; // the recording pill
    struct Saved { Recording recording; };
    struct Hidden {};
    struct Starting {};
    struct Failed {};
    using Presentation = std::variant<Asking, Showing, Saved, Hidden, Starting, Failed>;

    using ViewFactory = std::function<std::unique_ptr<PromptView>()>;

    // `makeView` makes the panel on first use. Installs the bridge's invalidation callback.
    CallPromptBar(CallPromptServices& tools, std::function<void()> openStudio,
                  std::function<void(const Url&)> openMinutes, DeploymentConfig config, ViewFactory makeView);
    ~CallPromptBar();
    CallPromptBar(const CallPromptBar&) = delete;
    CallPromptBar& operator=(const CallPromptBar&) = delete;

    // Starts the detector with this controller as its receiver.
    void connect(CallDetector& detector);
    // One detector snapshot; the newest waiting one wins and one update runs at a time.
    void receive(const CallActivitySnapshot& snapshot);

    // The panel's controls.
    void recordPressed();
    void keepRecording();
    void stopPressed();
    void openSavedMinutes();
    void openApp();
    void openSettings();
    void copyNotice();
    void showOptions();
    void ignoreApp();
    void disablePrompts();
    void closePressed();
    void togglePicker();
    void chooseProject();
    void closePicker();

    const Presentation& presentation() const { return presentation_; }
    const Uuid& presentationID() const { return presentationID_; }
    bool isVisible() const { return isVisible_; }
    // The panel's view, once made.
    PromptView* panelView() const { return panel_.get(); }
    const std::optional<ToolsBridgePolicy::CallPromptProject>& selectedProject() const { return selectedProject_; }
    const std::vector<ToolsBridgePolicy::CallPromptProject>& matches() const { return matches_; }
    const CallPromptState& machine() const { return machine_; }

    static constexpr const char* noticeText = "This call is being recorded for meeting notes";

    // "● Recording · <project> · MM:SS" and its spoken form, for a duration in seconds (clamped to 0...4 h,
    // anything not finite reads as 0). The shown text carries the project's shownName, the spoken one its name.
    static std::string elapsedText(double seconds, const std::string& project);
    static std::string elapsedAccessibilityLabel(double seconds, const std::string& project);

    // A project's name as the panel's texts show it: whole up to 80 UTF-16 units, else its whole grapheme
    // clusters within them and "…". Laying out a name of hundreds of clusters, each with dozens of combining
    // marks (the project rules accept them), took the window seconds; the spoken labels keep the whole name.
    static std::string shownName(const std::string& name);
    static constexpr std::size_t shownNameUnits = 80;

private:
    static Task<void> runUpdates(WeakRef<CallPromptBar> anchor);
    static Task<void> update(WeakRef<CallPromptBar> anchor, CallActivitySnapshot snapshot);
    static Task<void> start(WeakRef<CallPromptBar> anchor, Offer offer, ToolsBridgePolicy::CallPromptProject project);
    static Task<void> stopAndSend(WeakRef<CallPromptBar> anchor, Recording recording);
    static Task<void> openMinutesWhenOwner(WeakRef<CallPromptBar> anchor, Recording recording, Uuid captured);
    static Task<void> changeSettings(WeakRef<CallPromptBar> anchor, Offer offer, bool ignore);
    static Task<void> armAfterOneSecond(WeakRef<CallPromptBar> anchor, Uuid offerID, CancellationToken token);
    static Task<void> hideAfter(WeakRef<CallPromptBar> anchor, Uuid captured, double seconds, bool dismiss, CancellationToken token);
    static Task<void> restoreCopyNotice(WeakRef<CallPromptBar> anchor, CancellationToken token);

    PromptView& panel();
    void setPresentation(Presentation presentation);
    void showOffer(const CallActivity& activity, const NativeCallPromptContext& context,
                   const std::optional<std::string>& lastProjectCode);
    void showRecording(const Recording& recording);
    void showSaved(const Recording& recording, Delivery delivery);
    void showFailure(CallPromptFailure failure);
    void hide();
    void hideAfterThirtySeconds();
    void cancelOfferTasks();
    void updateElapsed(double seconds, const std::string& project);
    // In CallPromptPicker.cpp: the project button (the chosen project's name, spoken as a choice) and the picker.
    static PromptControl projectControl(const std::string& name);
    void releasePicker();
    void filterProjects();
    bool searchCommand(SearchCommand command);
    void present(const PromptContent& content);
    const Offer* offer() const;
    const Recording* recordingShown() const;

    CallPromptServices& tools_;
    std::function<void()> openStudio_;
    std::function<void(const Url&)> openMinutes_;
    DeploymentConfig config_;
    ViewFactory makeView_;
    std::unique_ptr<PromptView> panel_;
    CallPromptState machine_;
    Presentation presentation_ = Hidden{};
    Uuid presentationID_ = Uuid::random();
    bool updateRunning_ = false;
    std::optional<CallActivitySnapshot> pendingSnapshot_;
    CancellationSource armTask_;
    CancellationSource copyTask_;
    CancellationSource hideTask_;
    bool didCallEnd_ = false;
    std::optional<Uuid> stoppingID_;
    double elapsed_ = 0;
    bool hasElapsedLabel_ = false;
    bool hasStopButton_ = false;
    bool pickerBuilt_ = false;
    std::vector<ToolsBridgePolicy::CallPromptProject> matches_;
    std::optional<ToolsBridgePolicy::CallPromptProject> selectedProject_;
    bool isVisible_ = false;
    WeakAnchor<CallPromptBar> anchor_{this};
};

} // namespace pellomar
