#include "prompts/CallPromptBar.h"
#include "prompts/PromptPanel.h"
#include "prompts/PulseCallDetector.h"

#include "platform/PulseAudioProcessList.h"
#include "support/FakeCallPromptServices.h"
#include "support/PrivatePulseServer.h"
#include "support/MainContextWait.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The detection half of the flow for real: a call application capturing from the private sound server's
// microphone is detected and offered in the panel, and Record asks the bridge to start for it.
TEST(DetectedOfferTest, ACapturingCallApplicationBringsTheOffer)
{
    Gtk::Main::init_gtkmm_internals();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    PrivatePulseServer server;
    ASSERT_TRUE(server.running()) << "pulseaudio did not start; see " << server.folder() / "daemon.log";
    const fs::path bin = server.folder() / "bin";
    fs::create_directories(bin);
    fs::copy_file("/usr/bin/pacat", bin / "zoom");
    ASSERT_GT(server.spawnDetached({(bin / "zoom").string(), "--record", "--raw", "--device=mic",
                                    "--server=" + server.server(), "--property=application.name=Meeting"}),
              0);

    FakeCallPromptServices tools;
    tools.context = NativeCallPromptContext{Uuid::random(), "owner-a", {{"P-1", "Harbour House"}}};
    tools.hold(FakeCallPromptServices::Call::start);
    PromptPanel* panel = nullptr;
    CallPromptBar bar(tools, [] {}, [](const Url&) {}, DeploymentConfig{}, [&panel] {
        auto made = std::make_unique<PromptPanel>();
        panel = made.get();
        return made;
    });
    PulseCallDetector detector(std::make_unique<PulseAudioProcessList>(PulseAudioProcessList::Options{server.server()}));
    bar.connect(detector);

    ASSERT_TRUE(pumpUntil([&] { return panel && panel->get_mapped(); }, 20s));
    auto* secondLine = dynamic_cast<Gtk::Label*>(panel->widget(PromptRole::secondary));
    ASSERT_NE(secondLine, nullptr);
    EXPECT_EQ(secondLine->get_text(), "Zoom \u00B7 goes to Minutes");
    auto* record = dynamic_cast<Gtk::Button*>(panel->widget(PromptRole::record));
    ASSERT_TRUE(pumpUntil([&] { return record->get_sensitive(); }, 3s));
    record->clicked();
    ASSERT_TRUE(pumpUntil([&] { return !tools.starts.empty(); }, 3s));
    EXPECT_EQ(tools.starts[0].app, "us.zoom.xos");
    EXPECT_EQ(tools.starts[0].project.code, "P-1");
    EXPECT_TRUE(std::holds_alternative<CallPromptBar::Starting>(bar.presentation()));
    tools.open(FakeCallPromptServices::Call::start);
    EXPECT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::stop) != nullptr; }, 3s));
}

} // namespace
} // namespace pellomar
