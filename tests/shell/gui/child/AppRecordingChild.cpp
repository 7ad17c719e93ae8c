// The whole application in a process of its own, for the tests that kill it, hang up on it or take its display
// away while it records. It is made as the GUI tests' fixture makes it (the desktop's services faked, the
// recorder on the sound server that PULSE_SERVER names), on the stand-in the test serves, and it starts one
// recording: a Minutes take that the page starts after signing in (the consent sheet approved), or a call
// recording from the Tools menu's action. It reports on standard output, one line each:
//     recording {"id": ...}        the recording runs (the take's localId, or the recording's id)
//     asked {"recording": ..., "question": ...}
//                                  a quit question is up; it is confirmed a moment later
//     ended {recorder status}      the recording ended while the application ran
// and runs until it quits or is ended.
//
//     app_recording_child <folder> <stand-in port> <stand-in certificate> minutes|call [<recordings folder>]
//
// Its own folders are those of the fixture under <folder>; the recordings folder and the take store's folder
// ("Recordings", "MinutesRecordings") are under <recordings folder> when given, else under <folder>.

#include "../StudioAppTesting.h"

#include "base/async/Spawn.h"
#include "recorder/CallRecorder.h"
#include "shell/LeaveGuard.h"
#include "shell/Menus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace pellomar;
namespace fs = std::filesystem;

namespace {

void report(const std::string& word, const Json& payload)
{
    std::printf("%s %s\n", word.c_str(), payload.dump().c_str());
    std::fflush(stdout);
}

Task<void> reportStatus(std::shared_ptr<CallRecorder> recorder, std::string word, std::string key)
{
    const auto status = co_await recorder->status();
    if (key.empty()) {
        report(word, status.dictionary());
        co_return;
    }
    report(word, Json{{key, status.activeRecordingID ? status.activeRecordingID->lowercased() : ""}});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s <folder> <port> <certificate> minutes|call [<recordings folder>]\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string mode = argv[4];
    const fs::path recordingsBase = argc == 6 ? fs::path(argv[5]) : folder;

    Gtk::Main::init_gtkmm_internals();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    auto config = DeploymentConfig::fromBuild();
    config.appHost = "localhost";
    config.appPort = std::atoi(argv[2]);
    config.devCertificatePath = argv[3];
    config.updatePublicKey.clear(); // as the fixture: no update key in this build

    apptest::FakeDesktop desktop;
    auto store = std::make_shared<const MinutesRecordingStore>(
        MinutesRecordingStore::Options{.root = recordingsBase / "MinutesRecordings"});
    auto environment = desktop.environment(folder, store, nullptr, nullptr);
    environment.recordingsFolder = recordingsBase / "Recordings";
    auto application = Gtk::Application::create(webtesting::testApplicationID(), Gio::APPLICATION_NON_UNIQUE);
    StudioApp studio(application, config, environment);
    apptest::StudioPage page(studio, config);

    std::vector<std::function<bool()>> steps;
    if (mode == "minutes") {
        steps = page.signIn();
        steps.insert(steps.end(), {
            [&] {
                page.call("start", "window.plMinutesRecorder.start({projectCode: 'P-1'})");
                return true;
            },
            [&] { return page.approve(); },
            [&] { return page.settled("start"); },
            [&] {
                const Json& started = page.outcomes["start"];
                if (!started.contains("value")) {
                    std::fprintf(stderr, "the take did not start: %s\n", started.dump().c_str());
                    std::exit(3);
                }
                if (!studio.isRecording())
                    return false;
                report("recording", Json{{"id", started["value"].value("localId", "")}});
                return true;
            },
        });
    } else {
        steps = {
            [&] {
                if (studio.windows().size() != 1 || webkit_web_view_is_loading(page.view()))
                    return false;
                application->activate_action(Menus::Action::startCallRecordingFromMenu);
                return true;
            },
            [&] {
                if (!studio.isRecording())
                    return false;
                spawn(reportStatus(studio.callRecorder(), "recording", "id"), "report the recording");
                return true;
            },
        };
    }

    std::size_t taken = 0;
    bool recorded = false;
    std::optional<std::chrono::steady_clock::time_point> askedAt;
    Glib::signal_timeout().connect(
        [&] {
            if (taken < steps.size()) {
                if (steps[taken]())
                    ++taken;
                return true;
            }
            if (studio.isRecording())
                recorded = true;
            else if (recorded) {
                recorded = false;
                spawn(reportStatus(studio.callRecorder(), "ended", ""), "report the end");
            }
            const auto dialogs = apptest::shownDialogs();
            if (dialogs.size() == 1 && !askedAt) {
                askedAt = std::chrono::steady_clock::now();
                g_autofree gchar* text = nullptr;
                g_object_get(dialogs.front(), "text", &text, nullptr);
                report("asked", Json{{"recording", studio.isRecording()}, {"question", text ? text : ""}});
            } else if (dialogs.size() == 1 && std::chrono::steady_clock::now() - *askedAt > std::chrono::milliseconds(300)) {
                if (GtkWidget* confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialogs.front()),
                                                                            LeaveGuard::confirmResponse))
                    gtk_button_clicked(GTK_BUTTON(confirm));
            }
            return true;
        },
        20);
    return application->run();
}
