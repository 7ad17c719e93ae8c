// The studio probe as a person runs it from a terminal: "status" shows no dialog, so it needs no display.

#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

TEST(StudioProbe, StatusRunsWithoutADisplay)
{
    const fs::path probe = PELLOMAR_STUDIO_PROBE;
    ASSERT_TRUE(fs::exists(probe)) << probe;
    gchar** environment = g_get_environ();
    // Each call takes over the array it is given and returns the one to use next, so the result
    // must be kept. The test's own environment is not changed.
    environment = g_environ_unsetenv(environment, "DISPLAY");
    environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
    const std::string program = probe.string();
    // The array must end in a null pointer, and it points into program, which has to outlive the
    // spawn.
    std::vector<gchar*> argv{const_cast<gchar*>(program.c_str()), const_cast<gchar*>("status"), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                  &wait, &error);
    g_strfreev(environment);
    ASSERT_TRUE(ran) << (error ? error->message : "");
    const std::string output = out ? out : "";
    const std::string problems = err ? err : "";
    g_free(out);
    g_free(err);
    // A successful spawn only means that the probe started. A non-zero exit code or a fatal signal
    // is caught here, with the probe's error output as the message.
    EXPECT_TRUE(g_spawn_check_wait_status(wait, nullptr)) << problems;
    EXPECT_NE(output.find("reachable: "), std::string::npos) << output << problems;
    EXPECT_NE(output.find("mounted: "), std::string::npos) << output;
}

} // namespace
} // namespace pellomar
