// The recording pill's tick: what setting the time label's text each second costs the main thread, laying out
// included, for project names the project rules accept (long runs without a space, clusters of combining marks).
// Goal: * real_time < 5 ms
#include "prompts/CallPromptBar.h"
#include "prompts/PromptPanel.h"

#include "../tests/support/HeavyNames.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <string>

namespace {

using namespace pellomar;

void settle()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

void tick(benchmark::State& state, const std::string& name)
{
    static const bool display = [] {
        Gtk::Main::init_gtkmm_internals();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    if (!display) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    const auto time = [&](int seconds) {
        return PromptControl{PromptRole::timeLabel, CallPromptBar::elapsedText(seconds, name),
                             CallPromptBar::elapsedAccessibilityLabel(seconds, name), true, {}};
    };
    PromptPanel panel;
    panel.show(PromptContent{{{PromptControl{PromptRole::close, "\u2715", "Hide recording pill", true, {}}, time(0),
                               PromptControl{PromptRole::stop, "Stop", "Stop recording", true, {}}}}});
    settle();
    int seconds = 0;
    for (auto _ : state) {
        panel.update(time(++seconds));
        // The size negotiation a frame would run: what the new text costs to measure and lay out.
        panel.check_resize();
        settle();
    }
}

void OrdinaryName(benchmark::State& state) { tick(state, "Mill Lane Community Centre Refurbishment and Extension"); }
BENCHMARK(OrdinaryName)->Unit(benchmark::kMillisecond);

void TwoHundredLettersWithoutASpace(benchmark::State& state) { tick(state, lettersWithMarks(200, 0)); }
BENCHMARK(TwoHundredLettersWithoutASpace)->Unit(benchmark::kMillisecond);

void TwoHundredLettersWithTenMarksEach(benchmark::State& state) { tick(state, lettersWithMarks(200, 10)); }
BENCHMARK(TwoHundredLettersWithTenMarksEach)->Unit(benchmark::kMillisecond);

void TwoHundredLettersWithSixtyMarksEach(benchmark::State& state) { tick(state, lettersWithMarks(200, 60)); }
BENCHMARK(TwoHundredLettersWithSixtyMarksEach)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
