#include "platform/DesktopWorkspace.h"

#include "support/TemporaryFolder.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

std::string fileURI(const std::filesystem::path& path)
{
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    return uri;
}

// A file manager on the session bus that records what it is asked to show.
class FakeFileManager {
public:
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
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                g_autofree const char** uris = nullptr;
                const char* startup = nullptr;
                g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
                for (auto** uri = uris; uri && *uri; ++uri)
                    static_cast<FakeFileManager*>(data)->shown.emplace_back(*uri);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, DesktopWorkspace::fileManagerPath, info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus_, DesktopWorkspace::fileManagerName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                              [](GDBusConnection*, const char*, gpointer data) {
                                                  static_cast<FakeFileManager*>(data)->owned = true;
                                              },
                                              nullptr, this, nullptr);
    }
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
    const auto file = folder.path() / "report (2).txt";
    std::ofstream(file) << "x";
    std::vector<std::string> launched;
    DesktopWorkspace workspace([&](const std::string& uri) {
        launched.push_back(uri);
        return true;
    });

    {
        FakeFileManager fileManager;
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

} // namespace
} // namespace pellomar
