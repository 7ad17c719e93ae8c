#pragma once

// The floating call prompt panel in GTK: an undecorated keep-above utility window, 450 wide and as tall as
// its content, 12 pixels inside the top-right corner of the work area of the monitor under the pointer. It
// does not take the focus when shown; it takes it only while the project picker is open.

#include "prompts/PromptView.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/menu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <vector>

namespace pellomar {

class PromptPanel final : public PromptView, public Gtk::Window {
public:
    static constexpr int width = 450;
    static constexpr int contentWidth = 426;
    static constexpr int edgeInset = 12;
    static constexpr int pickerListHeight = 132;
    static constexpr int projectButtonWidth = 135;

    // The picker's list: Return and keypad Enter choose, Escape cancels, other keys move as usual.
    class PickerTable : public Gtk::TreeView {
    public:
        std::function<void()> onChoose;
        std::function<void()> onCancel;

    protected:
        bool on_key_press_event(GdkEventKey* event) override;
    };

    PromptPanel();
    ~PromptPanel() override;

    void setEvents(Events events) override;
    void show(const PromptContent& content) override;
    void hide() override;
    void update(const PromptControl& control) override;
    void popUpOptions() override;
    bool copyToClipboard(const std::string& text) override;
    bool isPickerOpen() const override;
    void openPicker() override;
    void closePicker() override;
    std::string searchText() const override;
    void showMatches(const std::vector<std::string>& rows, std::optional<std::size_t> selected) override;
    std::optional<std::size_t> selectedMatch() const override;
    void focusMatches() override;

    // Sizes and places the panel on its monitor.
    void resize();

    // For tests: the shown widget of a control and the text it shows, the picker's parts, the options menu.
    Gtk::Widget* widget(PromptRole role) const;
    std::string shownText(PromptRole role) const;
    // The time label's parts: the words before the clock, and the clock.
    Gtk::Label* timeHead() const { return timeHead_; }
    Gtk::Label* timeClock() const { return timeClock_; }
    Gtk::SearchEntry& searchEntry() { return search_; }
    PickerTable& pickerTable() { return table_; }
    Gtk::Menu& optionsMenu() { return options_; }

private:
    Gtk::Widget* build(const PromptControl& control);
    void apply(Gtk::Widget& widget, const PromptControl& control);
    bool onSearchKey(GdkEventKey* event);

    struct Columns : Gtk::TreeModelColumnRecord {
        Columns() { add(text); }
        Gtk::TreeModelColumn<Glib::ustring> text;
    };

    Events events_;
    std::unique_ptr<Gtk::Box> host_;
    Gtk::Box* column_ = nullptr;
    std::map<PromptRole, Gtk::Widget*> controls_;
    std::map<PromptRole, Gtk::Label*> buttonLabels_;
    Gtk::Label* timeHead_ = nullptr;
    Gtk::Label* timeClock_ = nullptr;

    Gtk::Box picker_{Gtk::ORIENTATION_VERTICAL, 3};
    Gtk::SearchEntry search_;
    Gtk::ScrolledWindow scroll_;
    PickerTable table_;
    Columns columns_;
    Glib::RefPtr<Gtk::ListStore> rows_;
    Gtk::Button useProject_;
    bool pickerOpen_ = false;
    bool scrollOnceSized_ = false; // the list scrolls to its selection when it next gets a size
    bool quiet_ = false; // programmatic changes of the search text

    Gtk::Menu options_;
};

} // namespace pellomar
