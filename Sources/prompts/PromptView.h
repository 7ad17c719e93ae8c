#pragma once

// What the prompt panel's controller shows, as plain values, and the window that shows it. The controller
// decides every text, state and action; the window lays the rows out and reports presses and keys.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {

// Each control of a presentation, also naming what pressing it does.
enum class PromptRole {
    close,             // button "✕"
    title,             // label, semibold
    project,           // button with a trailing chevron, 135 wide
    record,            // button
    options,           // button "▾"
    secondary,         // secondary text
    copyNotice,        // button
    starting,          // label, semibold
    timeLabel,         // label, semibold
    stop,              // button
    callEndedQuestion, // label
    keepRecording,     // button
    message,           // label
    openMinutes,       // button
    failureLine,       // label
    openSettings,      // button
    openApp,           // button
};

// What the window reports besides the press of a control.
enum class PromptAction {
    ignoreApp,      // "Don't ask for this app" of the options menu
    disablePrompts, // "Turn off call prompts"
    chooseProject,  // "Use project", a double click, Return in the list
    cancelPicker,   // Escape in the list
};

// Commands of the picker's search field that the controller may take over.
enum class SearchCommand { moveDown, insertNewline, cancelOperation, other };

struct PromptControl {
    PromptRole role = PromptRole::title;
    std::string text;
    std::string accessibilityLabel; // empty: the text
    bool enabled = true;
    std::string tooltip;

    bool isButton() const;

    friend bool operator==(const PromptControl&, const PromptControl&) = default;
};

using PromptRow = std::vector<PromptControl>;

// One presentation: its rows from top to bottom. A row of one text is shown as that text alone.
struct PromptContent {
    std::vector<PromptRow> rows;

    // The first control with this role, if any.
    const PromptControl* find(PromptRole role) const;
    PromptControl* find(PromptRole role);

    friend bool operator==(const PromptContent&, const PromptContent&) = default;
};

class PromptView {
public:
    struct Events {
        std::function<void(PromptRole)> pressed;
        std::function<void(PromptAction)> action;
        std::function<void()> searchChanged;
        // True when the controller handled the command.
        std::function<bool(SearchCommand)> searchCommand;
    };

    virtual ~PromptView() = default;

    virtual void setEvents(Events events) = 0;

    // Replaces the content (a closed picker included), sizes and places the window and shows it without
    // taking the focus.
    virtual void show(const PromptContent& content) = 0;
    // Takes the window off screen and drops its content.
    virtual void hide() = 0;
    // Changes the shown control with the same role (text, label, enabled, tooltip); nothing when none is shown.
    virtual void update(const PromptControl& control) = 0;

    // Pops up the options menu under the options button.
    virtual void popUpOptions() = 0;
    // Puts plain text on the clipboard; false when it could not.
    virtual bool copyToClipboard(const std::string& text) = 0;

    // The project picker, below the offer's rows.
    virtual bool isPickerOpen() const = 0;
    // Appends the picker with an empty search field; the window takes the focus, the field gets it.
    virtual void openPicker() = 0;
    // Removes the picker; the window gives the focus up.
    virtual void closePicker() = 0;
    virtual std::string searchText() const = 0;
    // The list's rows; `selected` is selected alone and scrolled into view.
    virtual void showMatches(const std::vector<std::string>& rows, std::optional<std::size_t> selected) = 0;
    virtual std::optional<std::size_t> selectedMatch() const = 0;
    // Moves the focus from the search field to the list.
    virtual void focusMatches() = 0;
};

} // namespace pellomar
