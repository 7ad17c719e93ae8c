#include "StudioAppTesting.h"
#include "WebViewTesting.h"

#include "base/ApplicationIdentity.h"
#include "base/Json.h"
#include "base/SettingsStore.h"
#include "shell/StudioApp.h"
#include "shell/StudioWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace webtesting;
using namespace apptest;

// A top-level window on the display, as another program sees it.
struct ShownWindow {
    int x = 0, y = 0, width = 0, height = 0;
    unsigned long id = 0;
};

// The mapped top-level windows of a process, found by the process id that the toolkit puts on each.
std::vector<ShownWindow> windowsOf(pid_t pid)
{
    std::vector<ShownWindow> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return found;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (pidAtom != 0 && XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) == Success &&
                data && items == 1 && format == 32 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                    found.push_back({attributes.x, attributes.y, attributes.width, attributes.height, children[i]});
            }
            if (data)
                XFree(data);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

// A window's title as the window manager reads it (_NET_WM_NAME).
std::string windowTitle(unsigned long id)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, id, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<const char*>(data), items);
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return title;
}

void moveWindow(unsigned long id, int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    XMoveWindow(display, id, x, y);
    XCloseDisplay(display); // flushes
}

// A window's class (WM_CLASS) as a dock reads it: its instance and class names.
std::pair<std::string, std::string> windowClass(unsigned long id)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    std::pair<std::string, std::string> names;
    XClassHint hint{};
    if (XGetClassHint(display, id, &hint)) {
        names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XCloseDisplay(display);
    return names;
}

// A window's icon as a dock or task switcher draws it (_NET_WM_ICON: width, height and pixels, for each size).
std::vector<unsigned long> windowIcon(unsigned long id)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    std::vector<unsigned long> icon;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, id, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        icon.assign(values, values + items);
    }
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return icon;
}

// A desktop entry's value for `key`; empty when it has none.
std::string entryValue(const fs::path& entry, const std::string& key)
{
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return {};
}

// A client of the build's (by default its own), started as a user starts it, with a home of its own.
class Client {
public:
    Client(const fs::path& home, std::vector<std::string> arguments = {}, std::string binary = PELLOMAR_APP_BINARY)
    {
        std::vector<std::string> argv{std::move(binary)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (auto& argument : argv)
            args.push_back(argument.data());
        args.push_back(nullptr);
        gchar** environment = g_get_environ();
        const std::pair<const char*, fs::path> folders[] = {
            {"HOME", home}, {"XDG_CONFIG_HOME", home / "config"}, {"XDG_DATA_HOME", home / "data"},
            {"XDG_CACHE_HOME", home / "cache"}};
        for (const auto& [name, folder] : folders)
            environment = g_environ_setenv(environment, name, folder.c_str(), TRUE);
        // No sound server: call detection has nothing to find.
        environment = g_environ_setenv(environment, "PULSE_SERVER", "unix:/nonexistent", TRUE);
        g_autoptr(GError) error = nullptr;
        GPid child = 0;
        if (g_spawn_async(nullptr, args.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                          &error)) {
            pid_ = child;
            g_child_watch_add(
                child,
                [](GPid pid, int status, gpointer data) {
                    **static_cast<std::shared_ptr<std::optional<int>>*>(data) = status;
                    g_spawn_close_pid(pid);
                },
                new std::shared_ptr<std::optional<int>>(exited_));
        } else {
            ADD_FAILURE() << error->message;
        }
        g_strfreev(environment);
    }
    ~Client()
    {
        if (pid_ > 0 && !exited_->has_value()) {
            ::kill(pid_, SIGTERM);
            if (!pumpUntil([&] { return exited_->has_value(); }, 20s))
                ::kill(pid_, SIGKILL);
            pumpUntil([&] { return exited_->has_value(); }, 5s);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exited_->has_value(); }
    // Ended, and well.
    bool endedWell() const { return exited_->has_value() && g_spawn_check_wait_status(**exited_, nullptr); }
    std::vector<ShownWindow> windows() const { return windowsOf(pid_); }

private:
    pid_t pid_ = -1;
    std::shared_ptr<std::optional<int>> exited_ = std::make_shared<std::optional<int>>();
};

bool nameHasOwner(const std::string& name)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

class DevelopmentBuildTest : public StudioAppFixture {
protected:
    DevelopmentBuildTest() : StudioAppFixture("pellomar-development-build") {}
};

// An installed client (the release's application id) is running, and the user starts this build's client beside
// it, as `make run` does: it runs under its own application id, with its own window, bus name, settings and data,
// and its links reach it, not the installed client.
TEST_F(DevelopmentBuildTest, ADevelopmentBuildRunsBesideTheInstalledClient)
{
    ASSERT_STRNE(applicationID(), releaseApplicationID) << "this build is not the release's";
    application = Gtk::Application::create(releaseApplicationID, Gio::APPLICATION_HANDLES_OPEN);
    StudioApp installed(application, config, environment());
    const fs::path home = folder.path() / "home";
    std::unique_ptr<Client> client;
    std::unique_ptr<Client> second;
    bool releaseNameOwned = false;
    std::vector<std::function<bool()>> run = {
        [&] {
            if (!homeLoaded(installed))
                return false;
            releaseNameOwned = nameHasOwner(releaseApplicationID);
            client = std::make_unique<Client>(home);
            return true;
        },
        [&] {
            if (!client->running())
                return true; // handed its start over and ended: checked below
            return client->windows().size() == 1 && nameHasOwner(applicationID());
        },
        [&] {
            if (!client->running())
                return true;
            // A second start with a link hands it to this build's client.
            second = std::make_unique<Client>(home, std::vector<std::string>{"pellomar://projects/5?tab=files"});
            return true;
        },
        [&] { return !second || !second->running(); },
        [&] {
            // Time for a link handed to the wrong instance to reach its page.
            pumpFor(1500ms);
            application->quit();
            return true;
        },
    };
    EXPECT_EQ(runSteps(application, run, 120s), run.size());
    EXPECT_TRUE(releaseNameOwned);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->running()) << "the development build handed its start to the installed client";
    EXPECT_EQ(client->windows().size(), 1u) << "a window of its own";
    if (!client->windows().empty()) {
        EXPECT_EQ(windowTitle(client->windows().front().id), "Pellomar (Development)") << "told from the installed one";
    }
    EXPECT_TRUE(second && second->endedWell());
    EXPECT_EQ(installed.windows().size(), 1u) << "the installed client opened nothing";
    EXPECT_TRUE(requestsFor(*standIn, "/projects/5").empty()) << "the link reached the installed client";
    // Its own folders, named after its own id.
    EXPECT_TRUE(fs::is_directory(home / "data" / applicationID()));
    EXPECT_FALSE(fs::exists(home / "data" / releaseApplicationID));
    EXPECT_FALSE(fs::exists(home / "config" / releaseApplicationID));
}

// A dotfiles setup: the client's settings.ini is a link to a file kept elsewhere. The real client reads the
// window's remembered place from it, and writes the new place there when the window moves; the link stays.
TEST_F(DevelopmentBuildTest, SettingsBehindALinkAreReadAndWrittenThroughByTheClient)
{
    const fs::path home = folder.path() / "home";
    const fs::path kept = folder.path() / "dotfiles" / "pellomar.ini";
    const fs::path settings = home / "config" / applicationID() / "settings.ini";
    const std::string frameKey = StudioApp::frameSettingsKey(StudioApp::frameAutosaveName);
    fs::create_directories(kept.parent_path());
    fs::create_directories(settings.parent_path());
    ASSERT_TRUE(SettingsStore(kept).setDictionary(frameKey, Json{{"x", 100}, {"y", 80}, {"width", 1000}, {"height", 700}}));
    fs::create_symlink(kept, settings);

    Client client(home);
    ASSERT_TRUE(pumpUntil([&] { return client.windows().size() == 1 || !client.running(); }, 60s));
    ASSERT_EQ(client.windows().size(), 1u);
    const ShownWindow shown = client.windows().front();
    EXPECT_EQ(std::vector<int>({shown.x, shown.y, shown.width, shown.height}), std::vector<int>({100, 80, 1000, 700}))
        << "the window opens where the file behind the link says";

    moveWindow(shown.id, 300, 200);
    const auto savedPlace = [&] {
        const auto frame = SettingsStore(kept).dictionaryValue(frameKey);
        return frame && frame->value("x", 0) == 300 && frame->value("y", 0) == 200;
    };
    EXPECT_TRUE(pumpUntil(savedPlace, 20s)) << "the new place reaches the file behind the link";
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(fs::read_symlink(settings), kept);
    EXPECT_FALSE(fs::exists(settings.string() + ".corrupt"));
    EXPECT_FALSE(fs::exists(kept.string() + ".corrupt"));
}

// The development build's client and the package's (the release's application id) side by side, with the icons
// that `make run` and the package install: a dock tells their windows apart. Each window's class (both halves of
// WM_CLASS) is its own application id, which its desktop entry names as StartupWMClass and as its icon; the
// windows' icons differ.
TEST_F(DevelopmentBuildTest, EachClientsWindowsCarryItsOwnClassAndIcon)
{
#ifndef PELLOMAR_PACKAGE_APP_BINARY
    GTEST_SKIP() << "this build is the release's: the package carries this very client";
#else
    const fs::path home = folder.path() / "home";
    const fs::path icons = home / "data" / "icons" / "hicolor" / "scalable" / "apps";
    fs::create_directories(icons);
    fs::copy_file(PELLOMAR_BUILD_ICON, icons / (std::string(applicationID()) + ".svg"));
    fs::copy_file(PELLOMAR_RELEASE_ICON, icons / (std::string(releaseApplicationID) + ".svg"));

    struct Shown {
        const char* what;
        std::string id;
        fs::path entry;
        Client client;
    };
    Shown shown[] = {
        {"the development build", applicationID(), PELLOMAR_BUILD_ENTRY, Client(home)},
        {"the installed client", releaseApplicationID, PELLOMAR_RELEASE_ENTRY, Client(home, {}, PELLOMAR_PACKAGE_APP_BINARY)},
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            return std::all_of(std::begin(shown), std::end(shown), [](const Shown& s) {
                return !s.client.running() || s.client.windows().size() == 1;
            });
        },
        120s));
    std::vector<std::vector<unsigned long>> drawn;
    for (const Shown& s : shown) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.client.running());
        ASSERT_EQ(s.client.windows().size(), 1u);
        const unsigned long window = s.client.windows().front().id;
        EXPECT_EQ(entryValue(s.entry, "StartupWMClass"), s.id) << s.entry;
        EXPECT_EQ(entryValue(s.entry, "Icon"), s.id) << s.entry;
        EXPECT_EQ(windowClass(window), std::make_pair(s.id, s.id));
        drawn.push_back(windowIcon(window));
        EXPECT_GT(drawn.back().size(), 2u) << "the window shows its icon";
    }
    EXPECT_NE(drawn[0], drawn[1]) << "both windows show the same icon";
#endif
}

} // namespace
} // namespace pellomar
