/*
 * Runs the path from a capturing process to a started recording, with a real detector, process
 * list and prompt bar on a private sound server; only the services behind the bar are fake. A
 * renamed copy of pacat plays the call application. The test waits for the panel to appear,
 * presses Record and checks what the bar asks the services to start. Each wait pumps the main
 * loop, which the detector and the widgets both depend on.
 */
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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct OfferCase {
    SoundServerKind server;
    bool sandboxed; // the call application runs in a pid namespace of its own, as a Flatpak does
};

// GoogleTest finds this overload by its name and uses it for the test name suffix too, so it may
// print only letters, digits and underscores.
void PrintTo(const OfferCase& offer, std::ostream* out)
{
    *out << soundServerName(offer.server) << (offer.sandboxed ? "Sandboxed" : "");
}

class DetectedOfferTest : public testing::TestWithParam<OfferCase> {};

// The detection half of the flow for real: a call application capturing from the private sound server's
// microphone is detected and offered in the panel, and Record asks the bridge to start for it.
TEST_P(DetectedOfferTest, ACapturingCallApplicationBringsTheOffer)
{
    // No Gtk::Main object is created here, so gtkmm's type wrappers have to be set up by hand
    // before the first widget is made.
    Gtk::Main::init_gtkmm_internals();
    // Unlike gtk_init, this returns false when there is no display instead of ending the process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    if (GetParam().sandboxed && std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "new pid namespaces need privileges this run does not have";
    PrivatePulseServer server(GetParam().server);
    ASSERT_TRUE(server.running()) << soundServerName(GetParam().server) << " did not start; see "
                                  << server.folder() / "daemon.log";
    const fs::path bin = server.folder() / "bin";
    fs::create_directories(bin);
    // The executable's name is what identifies the application: the client calls itself Meeting,
    // yet the panel must say Zoom.
    fs::copy_file("/usr/bin/pacat", bin / "zoom");
    std::vector<std::string> client{(bin / "zoom").string(), "--record", "--raw", "--device=mic",
                                    "--server=" + server.server(), "--property=application.name=Meeting"};
    // The client then runs as a child of unshare in the new namespace, and --kill-child ends it
    // when unshare ends.
    if (GetParam().sandboxed)
        client.insert(client.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    ASSERT_GT(server.spawnDetached(client), 0);

    FakeCallPromptServices tools;
    tools.context = NativeCallPromptContext{Uuid::random(), "owner-a", {{"P-1", "Harbour House"}}};
    // Holds the start request back so that the Starting state lasts long enough to be checked;
    // open lets it finish further down.
    tools.hold(FakeCallPromptServices::Call::start);
    // The bar owns the panel. This pointer only observes it, and it stays null until the bar calls
    // the factory.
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
    // The button can be on screen before it takes clicks, so the test waits for it to become
    // sensitive.
    ASSERT_TRUE(pumpUntil([&] { return record->get_sensitive(); }, 3s));
    record->clicked();
    ASSERT_TRUE(pumpUntil([&] { return !tools.starts.empty(); }, 3s));
    EXPECT_EQ(tools.starts[0].app, "us.zoom.xos");
    EXPECT_EQ(tools.starts[0].project.code, "P-1");
    EXPECT_TRUE(std::holds_alternative<CallPromptBar::Starting>(bar.presentation()));
    tools.open(FakeCallPromptServices::Call::start);
    EXPECT_TRUE(pumpUntil([&] { return panel->widget(PromptRole::stop) != nullptr; }, 3s));
}

// Each sound server is tested with the client run directly and in its own pid namespace.
INSTANTIATE_TEST_SUITE_P(Servers, DetectedOfferTest,
                         testing::Values(OfferCase{SoundServerKind::pulseaudio, false},
                                         OfferCase{SoundServerKind::pulseaudio, true},
                                         OfferCase{SoundServerKind::pipewire, false},
                                         OfferCase{SoundServerKind::pipewire, true}),
                         testing::PrintToStringParamName());

} // namespace
} // namespace pellomar
