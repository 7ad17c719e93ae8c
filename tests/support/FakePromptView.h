/*
 * Holds the panel's content, visibility and picker state in plain fields that the view's calls
 * change and a test reads back. Input goes the other way: a test sets fields such as the search
 * text or the selection, and the handlers given to setEvents are called to report it.
 */
#pragma once

#include "prompts/PromptView.h"

#include <string>
#include <vector>

namespace pellomar {

// The prompt panel as data: what is shown, with every update applied, and the picker's state.
class FakePromptView final : public PromptView {
public:
    Events events;
    bool visible = false;
    PromptContent content;
    int shows = 0;
    int optionsShown = 0;
    std::vector<std::string> clipboard;
    bool clipboardWorks = true;
    bool pickerOpen = false;
    std::string search;
    std::vector<std::string> rows;
    std::optional<std::size_t> selected;
    bool listFocused = false;

    void setEvents(Events given) override { events = std::move(given); }
    void show(const PromptContent& shown) override
    {
        // Showing again replaces the whole content, so earlier updates are lost, and closes an
        // open picker.
        content = shown;
        visible = true;
        pickerOpen = false;
        ++shows;
    }
    void hide() override
    {
        visible = false;
        // Clearing the content makes text() and find() come up empty after hiding; the search
        // text, rows and selection stay.
        content = {};
        pickerOpen = false;
    }
    void update(const PromptControl& control) override
    {
        // The control is overwritten in place. An update for a role that is not in the content is
        // dropped, so it never adds a control.
        if (auto* shown = content.find(control.role))
            *shown = control;
    }
    void popUpOptions() override { ++optionsShown; }
    bool copyToClipboard(const std::string& text) override
    {
        if (!clipboardWorks)
            return false;
        clipboard.push_back(text);
        return true;
    }
    bool isPickerOpen() const override { return pickerOpen; }
    void openPicker() override
    {
        pickerOpen = true;
        // Only the search and the focus start afresh; rows and selection keep their last values
        // until showMatches is called.
        search.clear();
        listFocused = false;
    }
    void closePicker() override { pickerOpen = false; }
    std::string searchText() const override { return search; }
    void showMatches(const std::vector<std::string>& shownRows, std::optional<std::size_t> selection) override
    {
        rows = shownRows;
        selected = selection;
    }
    std::optional<std::size_t> selectedMatch() const override { return selected; }
    void focusMatches() override { listFocused = true; }

    // The text of the shown control with this role; empty when none is shown.
    std::string text(PromptRole role) const
    {
        const auto* control = content.find(role);
        return control ? control->text : std::string();
    }
    const PromptControl* find(PromptRole role) const { return content.find(role); }
    // Types into the search field.
    void type(const std::string& text)
    {
        // Set before the event, because the handler may read searchText() at once. The handler
        // must have been set by then.
        search = text;
        events.searchChanged();
    }
};

} // namespace pellomar
