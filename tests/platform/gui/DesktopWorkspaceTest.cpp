/*
 * Checks how a workspace shows files, opens URLs and starts the sound settings, without touching
 * the real desktop. A fake file manager on the session bus records reveal requests, and an
 * injected launcher records what would be opened. For the settings, a shell script on a replaced
 * PATH writes down its arguments. Bus traffic and the started program finish later, so the tests
 * wait with pumpUntil() before they check.
 */
#include "platform/DesktopWorkspace.h"

#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

// The path must be absolute, as g_filename_to_uri gives null for a relative one. The returned
// string is a copy made before uri is freed.
std::string fileURI(const std::filesystem::path& path)
{
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    return uri;
}

// A file manager on the session bus that records what it is asked to show.
class FakeFileManager {
public:
    // Needs a running session bus and throws without one, which fails the test at once.
    FakeFileManager()
    {
        static const char* xml = "<node><interface name='org.freedesktop.FileManager1'>"
                                 "<method name='ShowItems'><arg type='as' direction='in'/>"
                                 "<arg type='s' direction='in'/></method></interface></node>";
        g_autoptr(GError) error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_)
            throw std::runtime_error(std::string("no session bus: ") + error->message);
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The handler captures nothing so that it converts to a C function pointer; the instance
        // comes in through the data argument given at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                // This format borrows the strings from parameters and allocates only the array, so
                // freeing the array is enough and the strings must be copied into shown.
                g_autofree const char** uris = nullptr;
                const char* startup = nullptr;
                g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
                for (auto** uri = uris; uri && *uri; ++uri)
                    static_cast<FakeFileManager*>(data)->shown.emplace_back(*uri);
                // ShowItems has no result, but the call still needs a reply, or the caller would
                // wait until its timeout.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is requested, so whoever sees the name can
        // already call it.
        object_ = g_dbus_connection_register_object(bus_, DesktopWorkspace::fileManagerPath, info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus_, DesktopWorkspace::fileManagerName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              [](GDBusConnection*, const char*, gpointer data) {
                                                  static_cast<FakeFileManager*>(data)->owned = true;
                                              },
                                              nullptr, this, nullptr);
    }
    // Gives up the name first, so no new caller finds the object while it is taken down. The test
    // relies on this to reach the case without a file manager.
    ~FakeFileManager()
    {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }

    std::vector<std::string> shown;
    bool owned = false;

private:
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
};

TEST(DesktopWorkspaceTest, RevealAsksTheFileManagerAndFallsBackToOpeningTheFolder)
{
    TemporaryFolder folder{"pellomar-workspace"};
    // The space has to arrive escaped as %20, which the comparison with fileURI() checks.
    const auto file = folder.path() / "report (2).txt";
    std::ofstream(file) << "x";
    std::vector<std::string> launched;
    DesktopWorkspace workspace([&](const std::string& uri) {
        launched.push_back(uri);
        return true;
    });

    {
        FakeFileManager fileManager;
        // The name is granted through the main loop; revealing before that could take the fallback
        // instead.
        ASSERT_TRUE(pumpUntil([&] { return fileManager.owned; }));
        workspace.revealInFileManager(file);
        ASSERT_TRUE(pumpUntil([&] { return !fileManager.shown.empty(); }));
        EXPECT_EQ(fileManager.shown, std::vector<std::string>{fileURI(file)});
        EXPECT_TRUE(launched.empty());
    }

    // With no file manager on the bus, the folder opens instead.
    workspace.revealInFileManager(file);
    ASSERT_TRUE(pumpUntil([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{fileURI(folder.path())});

    EXPECT_TRUE(workspace.openURL("mailto:studio@example.com"));
    EXPECT_EQ(launched.back(), "mailto:studio@example.com");
}

// The sound settings start the desktop's settings program, found on PATH, with the one argument "sound"; without
// the program nothing starts and nothing fails.
TEST(DesktopWorkspaceTest, SoundSettingsStartTheSettingsProgramFromPath)
{
    TemporaryFolder folder{"pellomar-workspace-settings"};
    const auto program = folder.path() / DesktopWorkspace::settingsProgram;
    const auto arguments = folder.path() / "arguments";
    // The script writes to a .part file and then renames it, so once the arguments file exists it
    // is complete. It calls mv by its full path because PATH will hold only the temporary folder.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (arguments.string() + ".part")
                           << "\"\n/bin/mv \"" << (arguments.string() + ".part") << "\" \"" << arguments.string() << "\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Copied into a string, since the pointer from g_getenv may not survive the g_setenv below.
    const std::string savedPath = g_getenv("PATH") ? g_getenv("PATH") : "";

    g_setenv("PATH", folder.path().c_str(), TRUE);
    DesktopWorkspace().openSoundSettings();
    const bool ran = pumpUntil([&] { return std::filesystem::exists(arguments); }, 20s);
    std::filesystem::remove(program);
    DesktopWorkspace().openSoundSettings(); // no program on PATH now
    // PATH is restored before the first assertion, because a failing ASSERT_TRUE returns at once
    // and would leave later tests with the changed PATH.
    g_setenv("PATH", savedPath.c_str(), TRUE);

    ASSERT_TRUE(ran);
    std::ifstream in(arguments);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The script prints one line per argument, so this also proves that there was exactly one.
    EXPECT_EQ(text, "sound\n");
}

} // namespace
} // namespace pellomar
