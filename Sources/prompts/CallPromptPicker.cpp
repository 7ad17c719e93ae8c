// The call prompt's project picker, a part of CallPromptBar: the search field, the projects that match it, and the
// chosen one.

#include "prompts/CallPromptBar.h"

#include <algorithm>
#include <unicode/unistr.h>

namespace pellomar {

namespace {

// Case-insensitive "contains", by full Unicode case folding.
bool containsIgnoringCase(const std::string& text, const std::string& query)
{
    // Both sides are folded, since folding can change length: "Straße" becomes "strasse" and so
    // matches the query "STRASSE".
    auto haystack = icu::UnicodeString::fromUTF8(text);
    auto needle = icu::UnicodeString::fromUTF8(query);
    return haystack.foldCase().indexOf(needle.foldCase()) >= 0;
}

std::string trimmed(const std::string& text)
{
    // ASCII blanks only. For " ab " the first kept index is 1 and the last is 2, giving a length
    // of 2; a text of blanks alone gives an empty string.
    const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

PromptControl CallPromptBar::projectControl(const std::string& name)
{
    return PromptControl{PromptRole::project, name, "Choose project, " + name, true, {}};
}

void CallPromptBar::togglePicker()
{
    if (!offer() || !pickerBuilt_)
        return;
    PromptView& view = panel();
    if (view.isPickerOpen()) {
        closePicker();
        return;
    }
    // The picker must be open before filtering, because filterProjects returns early on a closed
    // one.
    view.openPicker();
    filterProjects();
}

void CallPromptBar::closePicker()
{
    if (pickerBuilt_ && panel_ && panel_->isPickerOpen())
        panel_->closePicker();
}

void CallPromptBar::releasePicker()
{
    // With this false, toggling, filtering, choosing and closing all return early.
    pickerBuilt_ = false;
    matches_.clear();
    selectedProject_.reset();
}

void CallPromptBar::filterProjects()
{
    const Offer* current = offer();
    if (!current || !pickerBuilt_ || !panel_ || !panel_->isPickerOpen())
        return;
    const std::string query = trimmed(panel_->searchText());
    // Matches keep the order of the context's projects, and their indexes must equal the row
    // indexes, since chooseProject looks a row up here.
    matches_.clear();
    for (const auto& project : current->context.projects)
        if (query.empty() || containsIgnoringCase(project.code, query) || containsIgnoringCase(project.name, query))
            matches_.push_back(project);
    std::vector<std::string> rows;
    for (const auto& project : matches_)
        rows.push_back(project.code + " \u00B7 " + project.name);
    std::optional<std::size_t> selected;
    if (!matches_.empty()) {
        // The first match is the fallback, so pressing Return picks it. An earlier choice keeps
        // its selection while it still matches; it is compared as a whole project, so one whose
        // name has since changed counts as not found.
        selected = 0;
        if (selectedProject_) {
            const auto found = std::find(matches_.begin(), matches_.end(), *selectedProject_);
            if (found != matches_.end())
                selected = static_cast<std::size_t>(found - matches_.begin());
        }
    }
    panel_->showMatches(rows, selected);
}

bool CallPromptBar::searchCommand(SearchCommand command)
{
    switch (command) {
    case SearchCommand::moveDown:
        if (!matches_.empty() && panel_)
            panel_->focusMatches();
        // True marks the key as handled even when there was no match to focus; false, below, is
        // returned for commands the picker does not use.
        return true;
    case SearchCommand::insertNewline:
        chooseProject();
        return true;
    case SearchCommand::cancelOperation:
        closePicker();
        return true;
    case SearchCommand::other:
        break;
    }
    return false;
}

void CallPromptBar::chooseProject()
{
    if (!pickerBuilt_ || !panel_ || !offer())
        return;
    const auto row = panel_->selectedMatch();
    // No selected row, or one past the current matches, leaves the choice and the open picker as
    // they are.
    if (!row || *row >= matches_.size())
        return;
    // A copy, so the choice survives the next filtering, which clears the matches.
    selectedProject_ = matches_[*row];
    panel_->update(projectControl(selectedProject_->name));
    closePicker();
}

} // namespace pellomar
