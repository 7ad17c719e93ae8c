/*
 * Turns a PromptContent into a floating GTK window and reports clicks, keys and search edits back
 * through the callbacks in events_. show() replaces the whole widget tree and records its controls
 * by role, so that update() and shownText() can find them; those raw pointers hold only until the
 * next show() or hide(). The project picker is built once in the constructor and sits in the
 * column only while open, so it has to be taken out before that column is destroyed. Changes of
 * content or picker end in resize(), which measures the host and places the window.
 */
#include "prompts/PromptPanel.h"

#include <gdk/gdkkeysyms.h>
#include <gdkmm/monitor.h>
#include <gdkmm/seat.h>
#include <glibmm/main.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/stylecontext.h>

namespace pellomar {

namespace {

// The window itself is transparent, so the host box draws the background, border and rounded
// corners. The rules depend on the classes added in the constructor, show() and makeLabel().
constexpr const char* css = R"css(
window.call-prompt { background-color: transparent; }
.call-prompt-host { background-color: @theme_bg_color; border-radius: 12px; box-shadow: inset 0 0 0 1px alpha(@theme_fg_color, 0.15); }
.call-prompt-host label { font-size: 13px; }
.call-prompt-host label.strong { font-weight: 600; }
.call-prompt-host label.secondary { font-size: 12px; color: alpha(@theme_fg_color, 0.6); }
.call-prompt-host button { padding: 2px 8px; min-height: 22px; }
.call-prompt-host button label { font-size: 13px; }
)css";

// Adds the style sheet once per screen: the static map remembers which screens have it, so
// repeated calls do not stack providers. show() calls this again because the window may have moved
// to another screen since construction.
void installStyle(const Glib::RefPtr<Gdk::Screen>& screen)
{
    static std::map<GdkScreen*, Glib::RefPtr<Gtk::CssProvider>> installed;
    if (!screen || installed.contains(screen->gobj()))
        return;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(css);
    Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed[screen->gobj()] = provider;
}

// A label of plain text (never markup) that gives way to its neighbours and wraps onto further lines instead of
// losing its end: the words that tell the saved messages apart, and the pill's time, come last.
Gtk::Label* makeLabel(const char* style)
{
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_use_markup(false);
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    label->set_xalign(0);
    label->set_hexpand(true);
    label->set_max_width_chars(1); // asks for little; the row gives it what the buttons leave
    if (style)
        label->get_style_context()->add_class(style);
    return label;
}

// Null means no extra class, which makeLabel() accepts. build() hands the time label's style
// straight to add_class(), so that role must keep a non-null result.
const char* labelStyle(PromptRole role)
{
    switch (role) {
    case PromptRole::title:
    case PromptRole::starting:
    case PromptRole::timeLabel:
        return "strong";
    case PromptRole::secondary:
        return "secondary";
    default:
        return nullptr;
    }
}

} // namespace

// Return is consumed even when no callback is set. Passed on, the tree view's own handling would
// emit row_activated, whose handler also sends chooseProject, and one key press would choose
// twice.
bool PromptPanel::PickerTable::on_key_press_event(GdkEventKey* event)
{
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        if (onChoose)
            onChoose();
        return true;
    case GDK_KEY_Escape:
        if (onCancel)
            onCancel();
        return true;
    default:
        return Gtk::TreeView::on_key_press_event(event);
    }
}

PromptPanel::PromptPanel() : Gtk::Window(Gtk::WINDOW_TOPLEVEL), useProject_("Use project")
{
    set_title("Pellomar call recording");
    set_decorated(false);
    set_resizable(false);
    set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);
    set_keep_above(true);
    set_skip_taskbar_hint(true);
    set_skip_pager_hint(true);
    stick(); // on every workspace
    set_accept_focus(false);
    set_focus_on_map(false);
    get_style_context()->add_class("call-prompt");
    // Rounded corners need an alpha channel and a compositor; elsewhere the host fills the window.
    if (get_screen()->is_composited()) {
        // The visual has to be set before the window is realized; GTK does not recreate an
        // existing window for a new one.
        if (auto visual = get_screen()->get_rgba_visual())
            gtk_widget_set_visual(GTK_WIDGET(gobj()), visual->gobj());
        set_app_paintable(true);
    }
    installStyle(get_screen());

    search_.set_placeholder_text("Search by project code or name");
    search_.get_accessible()->set_name("Search projects by code or name");
    // The changed signal fires at once on each edit, unlike the search entry's delayed
    // search_changed. quiet_ mutes it while openPicker() clears the text.
    search_.signal_changed().connect([this] {
        if (!quiet_ && events_.searchChanged)
            events_.searchChanged();
    });
    // Connected to run before the entry's own handler, so that Down, Return and Escape can be
    // taken over before the entry acts on them.
    search_.signal_key_press_event().connect(sigc::mem_fun(*this, &PromptPanel::onSearchKey), false);

    rows_ = Gtk::ListStore::create(columns_);
    table_.set_model(rows_);
    table_.set_headers_visible(false);
    table_.get_accessible()->set_name("Matching projects");
    auto* renderer = Gtk::make_managed<Gtk::CellRendererText>();
    renderer->property_ellipsize() = Pango::ELLIPSIZE_END;
    renderer->set_fixed_size(-1, 24);
    auto* column = Gtk::make_managed<Gtk::TreeViewColumn>("project", *renderer);
    column->add_attribute(renderer->property_text(), columns_.text);
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    // Leaves 408 of the 426 pixels. The fixed width makes long names end in an ellipsis; with
    // horizontal scrolling off, a column that grew with its text would ask for a wider panel
    // instead.
    column->set_fixed_width(contentWidth - 18);
    table_.append_column(*column);
    table_.set_enable_search(false);
    table_.get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    table_.signal_row_activated().connect([this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) {
        if (events_.action)
            events_.action(PromptAction::chooseProject);
    });
    table_.onChoose = [this] {
        if (events_.action)
            events_.action(PromptAction::chooseProject);
    };
    table_.onCancel = [this] {
        if (events_.action)
            events_.action(PromptAction::cancelPicker);
    };
    table_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
        // Acts only on a scroll that showMatches() had to postpone. A height of 1 or less counts
        // as not yet sized and leaves the request pending; the flag is cleared before queuing, so
        // one request gives one scroll.
        if (!scrollOnceSized_ || allocation.get_height() <= 1)
            return;
        scrollOnceSized_ = false;
        // After this allocation has been carried through.
        Glib::signal_idle().connect_once([this] {
            // Read when the idle call runs, not when it was queued, since the rows or the
            // selection may have changed in between.
            if (auto selected = selectedMatch()) {
                Gtk::TreeModel::Path path;
                path.push_back(static_cast<int>(*selected));
                table_.scroll_to_row(path);
            }
        });
    });
    scroll_.add(table_);
    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll_.set_size_request(contentWidth, pickerListHeight);
    scroll_.set_shadow_type(Gtk::SHADOW_IN);
    useProject_.get_accessible()->set_name("Use selected project");
    useProject_.set_halign(Gtk::ALIGN_START);
    useProject_.signal_clicked().connect([this] {
        if (events_.action)
            events_.action(PromptAction::chooseProject);
    });
    picker_.set_size_request(contentWidth, -1);
    picker_.pack_start(search_, Gtk::PACK_SHRINK);
    picker_.pack_start(scroll_, Gtk::PACK_SHRINK);
    picker_.pack_start(useProject_, Gtk::PACK_SHRINK);
    // openPicker() only packs the box and shows nothing itself, so its contents must already be
    // visible.
    picker_.show_all();

    auto* ignore = Gtk::make_managed<Gtk::MenuItem>("Don't ask for this app");
    ignore->signal_activate().connect([this] {
        if (events_.action)
            events_.action(PromptAction::ignoreApp);
    });
    auto* off = Gtk::make_managed<Gtk::MenuItem>("Turn off call prompts");
    off->signal_activate().connect([this] {
        if (events_.action)
            events_.action(PromptAction::disablePrompts);
    });
    options_.append(*ignore);
    options_.append(*off);
    options_.show_all();
}

PromptPanel::~PromptPanel()
{
    // picker_ is a member, while column_ belongs to the host's tree; they are parted before either
    // is torn down.
    if (column_ && pickerOpen_)
        column_->remove(picker_);
}

void PromptPanel::setEvents(Events events)
{
    // The connected handlers look into events_ when they fire, so new callbacks also serve
    // controls that are already built.
    events_ = std::move(events);
}

// Makes one of three shapes: a box with head and clock for the time label, a wrapping label, or a
// button with its own label inside. The result is managed, so the container it is packed into owns
// it. timeHead_, timeClock_ and buttonLabels_ are filled in before apply() runs, because apply()
// finds the text to set through them.
Gtk::Widget* PromptPanel::build(const PromptControl& control)
{
    if (control.role == PromptRole::timeLabel) {
        // The clock changes every second and sits in a label of its own: only it is laid out again, whatever
        // the project's name before it costs to lay out.
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
        timeHead_ = makeLabel(labelStyle(control.role));
        timeClock_ = Gtk::make_managed<Gtk::Label>();
        timeClock_->set_use_markup(false);
        timeClock_->set_valign(Gtk::ALIGN_END);
        timeClock_->get_style_context()->add_class(labelStyle(control.role));
        box->pack_start(*timeHead_, Gtk::PACK_EXPAND_WIDGET);
        box->pack_start(*timeClock_, Gtk::PACK_SHRINK);
        box->set_hexpand(true);
        apply(*box, control);
        return box;
    }
    if (!control.isButton()) {
        auto* label = makeLabel(labelStyle(control.role));
        apply(*label, control);
        return label;
    }
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_relief(Gtk::RELIEF_NORMAL);
    button->set_focus_on_click(false);
    auto* title = Gtk::make_managed<Gtk::Label>();
    title->set_use_markup(false);
    if (control.role == PromptRole::project) {
        // Exactly 135 wide: the name gives way, cut at the tail, and the chevron follows it.
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
        title->set_ellipsize(Pango::ELLIPSIZE_END);
        title->set_max_width_chars(1);
        title->set_xalign(0);
        title->set_hexpand(true);
        box->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
        box->pack_start(*Gtk::make_managed<Gtk::Image>("pan-down-symbolic", Gtk::ICON_SIZE_MENU), Gtk::PACK_SHRINK);
        button->add(*box);
        // A size request is only a minimum; the name's one-character request above keeps the
        // natural width from exceeding it.
        button->set_size_request(projectButtonWidth, -1);
        button->set_hexpand(false); // the expanding name inside must not widen it
    } else {
        button->add(*title);
    }
    buttonLabels_[control.role] = title;
    button->set_valign(Gtk::ALIGN_CENTER);
    // Copied for the handler, as the control is a reference into content that need not outlive
    // this call.
    const PromptRole role = control.role;
    button->signal_clicked().connect([this, role] {
        if (events_.pressed)
            events_.pressed(role);
    });
    apply(*button, control);
    return button;
}

void PromptPanel::apply(Gtk::Widget& widget, const PromptControl& control)
{
    // Setting a label's text lays it out again, even the same text.
    const auto setText = [](Gtk::Label& label, const std::string& text) {
        if (label.get_text() != text)
            label.set_text(text);
    };
    if (control.role == PromptRole::timeLabel && timeHead_ && timeClock_) {
        // "… · MM:SS": the clock after the last separator.
        const std::string separator = " \u00B7 ";
        // The dot takes two bytes in UTF-8, so the separator is four bytes long and the head keeps
        // all but its last space. "Call · Alpha · 01:23" is split at byte 13: bytes 0 to 15 give
        // "Call · Alpha ·" and the clock from byte 17 is "01:23". Text without a separator goes
        // whole into the head and empties the clock.
        const auto at = control.text.rfind(separator);
        const bool split = at != std::string::npos;
        setText(*timeHead_, split ? control.text.substr(0, at + separator.size() - 1) : control.text);
        setText(*timeClock_, split ? control.text.substr(at + separator.size()) : std::string());
    } else if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
        setText(*label, control.text);
    else if (auto found = buttonLabels_.find(control.role); found != buttonLabels_.end())
        setText(*found->second, control.text);
    widget.get_accessible()->set_name(control.accessibilityLabel.empty() ? control.text : control.accessibilityLabel);
    widget.set_sensitive(control.enabled);
    if (control.tooltip.empty())
        widget.set_has_tooltip(false);
    else
        widget.set_tooltip_text(control.tooltip);
}

void PromptPanel::show(const PromptContent& content)
{
    // The old column is destroyed along with the old host further down; the picker must leave it
    // first to be usable again.
    if (column_ && pickerOpen_)
        column_->remove(picker_);
    pickerOpen_ = false;
    controls_.clear();
    buttonLabels_.clear();
    timeHead_ = timeClock_ = nullptr;
    // A window holds a single child, so the old host leaves before the new one is added. Assigning
    // host_ then destroys the old box and the managed widgets in it.
    if (host_)
        remove();

    installStyle(get_screen());
    host_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    host_->get_style_context()->add_class("call-prompt-host");
    column_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 3);
    // 426 plus the 12 pixel inset on either side makes the panel's width of 450.
    column_->set_size_request(contentWidth, -1);
    column_->set_margin_start(edgeInset);
    column_->set_margin_end(edgeInset);
    column_->set_margin_top(10);
    column_->set_margin_bottom(10);
    for (const auto& row : content.rows) {
        // A label alone in its row goes straight into the column and gets the full width to wrap
        // in.
        if (row.size() == 1 && !row.front().isButton()) {
            auto* only = build(row.front());
            controls_.emplace(row.front().role, only);
            column_->pack_start(*only, Gtk::PACK_SHRINK);
            continue;
        }
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
        for (const auto& control : row) {
            auto* made = build(control);
            // Later lookups go by role, and emplace() keeps the first widget it is given, so a
            // content should hold each role once.
            controls_.emplace(control.role, made);
            box->pack_start(*made, control.isButton() ? Gtk::PACK_SHRINK : Gtk::PACK_EXPAND_WIDGET);
        }
        column_->pack_start(*box, Gtk::PACK_SHRINK);
    }
    host_->pack_start(*column_, Gtk::PACK_SHRINK);
    add(*host_);
    // Has to precede resize(): hidden widgets ask for no space, and the measured height would come
    // out too small.
    host_->show_all();
    set_accept_focus(false);
    resize();
    Gtk::Window::show();
    // Brings the panel to the top without activating it, which present() would ask for.
    if (auto window = get_window())
        window->raise();
}

void PromptPanel::hide()
{
    Gtk::Window::hide();
    if (column_ && pickerOpen_)
        column_->remove(picker_);
    pickerOpen_ = false;
    controls_.clear();
    buttonLabels_.clear();
    timeHead_ = timeClock_ = nullptr;
    if (host_) {
        remove();
        host_.reset();
    }
    // With no column, openPicker() and closePicker() do nothing until the next show().
    column_ = nullptr;
}

void PromptPanel::update(const PromptControl& control)
{
    // A role that the current content lacks is ignored, and so is every update after hide(), which
    // empties the map.
    if (auto* widget = this->widget(control.role))
        apply(*widget, control);
}

std::string PromptPanel::shownText(PromptRole role) const
{
    // Puts back the space that apply() dropped between head and clock, so "Call · Alpha ·" and
    // "01:23" read as the original text again. A role that is not shown gives an empty string.
    if (role == PromptRole::timeLabel && timeHead_ && timeClock_)
        return timeHead_->get_text() + " " + timeClock_->get_text();
    if (auto found = buttonLabels_.find(role); found != buttonLabels_.end())
        return found->second->get_text();
    auto* label = dynamic_cast<Gtk::Label*>(widget(role));
    return label ? std::string(label->get_text()) : std::string();
}

Gtk::Widget* PromptPanel::widget(PromptRole role) const
{
    const auto found = controls_.find(role);
    return found == controls_.end() ? nullptr : found->second;
}

void PromptPanel::popUpOptions()
{
    // The menu's top left corner meets the button's bottom left; without an options button in the
    // content nothing opens.
    if (auto* button = widget(PromptRole::options))
        options_.popup_at_widget(button, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

bool PromptPanel::copyToClipboard(const std::string& text)
{
    auto clipboard = Gtk::Clipboard::get_for_display(get_display(), GDK_SELECTION_CLIPBOARD);
    if (!clipboard)
        return false;
    clipboard->set_text(text);
    return true;
}

bool PromptPanel::isPickerOpen() const
{
    return pickerOpen_;
}

// The picker is packed before resize() so that its height is counted, and focus is allowed before
// present() asks for it. Clearing the search is muted, so no searchChanged follows and the list
// keeps its old rows until showMatches() is called.
void PromptPanel::openPicker()
{
    if (!column_ || pickerOpen_)
        return;
    column_->pack_start(picker_, Gtk::PACK_SHRINK);
    pickerOpen_ = true;
    quiet_ = true;
    search_.set_text("");
    quiet_ = false;
    resize();
    set_accept_focus(true);
    present();
    search_.grab_focus();
}

void PromptPanel::closePicker()
{
    if (!column_ || !pickerOpen_)
        return;
    // Takes the focus off the search field or list before the picker holding them leaves the
    // window.
    unset_focus();
    column_->remove(picker_);
    pickerOpen_ = false;
    set_accept_focus(false);
    // Turning accept_focus off does not take the focus from a window that already has it, hence
    // the hiding and showing again.
    if (is_active()) {
        // Out and back in: the panel gives the keyboard focus up.
        Gtk::Window::hide();
        Gtk::Window::show();
    }
    // Comes after the window is back: a visible panel stays on its own monitor, a hidden one would
    // be placed by the pointer.
    resize();
}

std::string PromptPanel::searchText() const
{
    return search_.get_text();
}

void PromptPanel::showMatches(const std::vector<std::string>& rows, std::optional<std::size_t> selected)
{
    rows_->clear();
    for (const auto& text : rows)
        (*rows_->append())[columns_.text] = text;
    auto selection = table_.get_selection();
    selection->unselect_all();
    // An index past the end, such as 3 for three rows, is treated like none and leaves the list
    // unselected.
    if (!selected || *selected >= rows.size())
        return;
    Gtk::TreeModel::Path path;
    path.push_back(static_cast<int>(*selected));
    selection->select(path);
    // Before the list has its size the tree view would keep the scroll and carry it out with the first size it
    // gets; a window manager sizes the panel in steps, which left the first opening a row past the selection.
    if (table_.get_mapped() && table_.get_allocated_height() > 1)
        table_.scroll_to_row(path);
    else
        scrollOnceSized_ = true;
}

std::optional<std::size_t> PromptPanel::selectedMatch() const
{
    auto iter = const_cast<PickerTable&>(table_).get_selection()->get_selected();
    if (!iter)
        return std::nullopt;
    // The list is flat, so the path's single number is the index into the rows last given to
    // showMatches(): the third row gives 2.
    const auto path = rows_->get_path(iter);
    if (path.empty())
        return std::nullopt;
    return static_cast<std::size_t>(path[0]);
}

void PromptPanel::focusMatches()
{
    table_.grab_focus();
}

// The callback's result decides who gets the key: true consumes it, false lets the entry handle it
// as usual. Keys without a command go to the entry, which keeps typing working.
bool PromptPanel::onSearchKey(GdkEventKey* event)
{
    if (!events_.searchCommand)
        return false;
    switch (event->keyval) {
    case GDK_KEY_Down:
        return events_.searchCommand(SearchCommand::moveDown);
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        return events_.searchCommand(SearchCommand::insertNewline);
    case GDK_KEY_Escape:
        return events_.searchCommand(SearchCommand::cancelOperation);
    default:
        return false;
    }
}

// A visible panel keeps the monitor it is on; otherwise the one under the pointer is taken, then
// the primary, then the first. With no monitor at all, or no host after hide(), nothing is moved.
void PromptPanel::resize()
{
    auto display = get_display();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (get_visible() && get_window())
        monitor = display->get_monitor_at_window(get_window());
    if (!monitor) {
        int x = 0;
        int y = 0;
        Glib::RefPtr<Gdk::Screen> screen;
        if (auto seat = display->get_default_seat(); seat && seat->get_pointer()) {
            seat->get_pointer()->get_position(screen, x, y);
            for (int i = 0; i < display->get_n_monitors() && !monitor; ++i) {
                Gdk::Rectangle frame;
                display->get_monitor(i)->get_geometry(frame);
                // The right and bottom edges are exclusive, so with two 1920 wide monitors side by
                // side x = 1920 belongs to the second alone.
                if (x >= frame.get_x() && x < frame.get_x() + frame.get_width() && y >= frame.get_y() &&
                    y < frame.get_y() + frame.get_height())
                    monitor = display->get_monitor(i);
            }
        }
    }
    if (!monitor)
        monitor = display->get_primary_monitor();
    if (!monitor && display->get_n_monitors() > 0)
        monitor = display->get_monitor(0);
    if (!monitor || !host_)
        return;
    Gdk::Rectangle area;
    monitor->get_workarea(area);
    int minimum = 0;
    int natural = 0;
    // The labels wrap, so the height depends on the width and is asked for at the panel's fixed
    // 450.
    host_->get_preferred_height_for_width(width, minimum, natural);
    Gtk::Window::resize(width, natural);
    // For a work area starting at (0, 30) and 1920 wide this gives x = 1920 - 450 - 12 = 1458 and
    // y = 42.
    move(area.get_x() + area.get_width() - width - edgeInset, area.get_y() + edgeInset);
}

} // namespace pellomar
