/*
 * Plays scripted timelines against the call-prompt state machine and compares what it returns at
 * each step. A scenario is a list of variant steps: polls carry the sampled activities and the
 * availability of that moment, and the other steps stand for what happens between polls, such as
 * an offer becoming visible or being accepted. All times come from the script, so nothing waits on
 * a real clock. Short scenarios are written out as literals, longer ones are put together from
 * runs of uneventful polls, and one runner plays them all in order, each on a fresh machine. A
 * separate test reads the state that the scenarios don't look at.
 */
#include "prompts/CallPromptState.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace pellomar {
namespace {

using Effect = CallPromptState::Effect;
using Availability = CallPromptState::Availability;

CallActivity zoom(bool on = true) { return {"us.zoom.xos", "Zoom", on, false}; }
CallActivity chrome(bool on = true) { return {"com.google.Chrome", "Google Chrome", on, false}; }

// The first flag says that there is a context to offer in, the second that the application is
// busy. The nested braces hold the prompt switch, the ignored bundle ids and an optional value
// that is left empty throughout; left out altogether, they allow offers, as the scenarios with
// ready show.
const Availability ready{true, false, {}};
const Availability busy{true, true, {}};
const Availability noContext{false, false, {}};
const Availability promptsOff{true, false, {false, {}, std::nullopt}};
const Availability zoomIgnored{true, false, {true, {"us.zoom.xos"}, std::nullopt}};

// The defaults come last so that a scenario spells out only what departs from a reliable sample
// while ready. An empty expected list is an assertion too: the poll must return no effect.
struct Poll {
    double uptime;
    std::vector<CallActivity> activities;
    std::vector<Effect> expected;
    Availability availability = ready;
    bool reliable = true;
};
struct Present { double uptime; };
// With nullopt the acceptance must be refused; otherwise this is the bundle id of the call that
// accept hands back.
struct Accept { double uptime; std::optional<std::string> expected; };
struct Dismiss {};
struct Withdraw {};
struct Finish {};
using Step = std::variant<Poll, Present, Accept, Dismiss, Withdraw, Finish>;

// The activities are empty as well as unreliable, so a machine that ignored the flag would take
// this sample for the end of the call.
Poll unreliable(double uptime, std::vector<Effect> expected = {}) { return {uptime, {}, std::move(expected), ready, false}; }

const Effect hide = Effect::hide();
const Effect offerStop = Effect::offerStop();
Effect show(CallActivity a) { return Effect::show(std::move(a)); }

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// One poll a second over [from, to] with the same activities, expecting no effect.
void quiet(std::vector<Step>& steps, int from, int to, const std::vector<CallActivity>& activities,
           const Availability& a = ready)
{
    // Both ends are included: from 2 to 6 adds five polls, so a silence that begins at 2 is 4
    // seconds old at the last of them.
    for (int t = from; t <= to; ++t)
        steps.push_back(Poll{double(t), activities, {}, a});
}

// The first list is taken by value, so a shared opening such as offered stays unchanged for the
// next scenario.
std::vector<Step> then(std::vector<Step> steps, const std::vector<Step>& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

std::vector<Scenario> scenarios()
{
    // The limits are tested from both sides. Samples 1.5 seconds apart count together while those
    // 3 apart don't, so polls at 0, 3 and 6 bring nothing and the one at 7 makes the offer. After
    // being busy at 0, a call first seen at 4.9 is suppressed and one first seen at 5 is offered
    // at 6. An offer visible from 1 is still open at 120.9 and hidden at 121.
    std::vector<Scenario> all{
        {"two capturing samples make an offer",
         {Poll{0, {zoom()}, {}}, Poll{1.5, {zoom()}, {show(zoom())}}, Poll{2.5, {zoom()}, {}}}},
        {"a non-capturing application is never offered",
         {Poll{0, {zoom(false)}, {}}, Poll{1, {zoom(false)}, {}}, Poll{2, {zoom(false)}, {}}}},
        {"samples 3 seconds apart never count",
         {Poll{0, {zoom()}, {}}, Poll{3, {zoom()}, {}}, Poll{6, {zoom()}, {}}, Poll{7, {zoom()}, {show(zoom())}}}},
        {"no offer without context, with prompts off or for an ignored application, until they allow it",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {}, noContext}, Poll{2, {zoom()}, {}, promptsOff},
          Poll{3, {zoom()}, {}, zoomIgnored}, Poll{4, {zoom()}, {show(zoom())}}}},
        {"estimates share one key",
         {Poll{0, {CallActivity{"us.zoom.xos", "Zoom", true, true}}, {}},
          Poll{1, {CallActivity{"legacy-call", "Call", true, true}}, {show({"legacy-call", "Call", true, true})}}}},
        {"two applications: the smaller bundle id first, the other after a dismissal",
         {Poll{0, {chrome(), zoom()}, {}}, Poll{1, {chrome(), zoom()}, {show(chrome())}},
          Poll{2, {chrome(), zoom()}, {}}, Dismiss{}, Poll{3, {chrome(), zoom()}, {show(zoom())}},
          Poll{4, {chrome(), zoom()}, {}}}},
        {"a call that starts within 5 seconds of being busy is suppressed",
         {Poll{0, {}, {}, busy}, Poll{4.9, {zoom()}, {}}, Poll{5.9, {zoom()}, {}}, Poll{6.9, {zoom()}, {}}}},
        {"a call that starts 5 seconds after being busy is offered",
         {Poll{0, {}, {}, busy}, Poll{5, {zoom()}, {}}, Poll{6, {zoom()}, {show(zoom())}}}},
        {"acceptance counts from 1 second after the offer became visible",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, Present{10}, Accept{10.5, std::nullopt},
          Poll{11, {zoom()}, {}}, Accept{11, "us.zoom.xos"}, Poll{12, {zoom()}, {}}}},
        {"an unreliable sample keeps the offer open",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, unreliable(2), unreliable(3),
          Poll{4, {zoom()}, {}}, Accept{4, "us.zoom.xos"}}},
        {"an unreliable sample restarts the count",
         {Poll{0, {zoom()}, {}}, unreliable(1), Poll{2, {zoom()}, {}}, Poll{3, {zoom()}, {show(zoom())}}}},
        {"the offer expires after 120 seconds and its call is suppressed",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, Present{1}, Poll{2, {zoom()}, {}},
          Poll{120.9, {zoom()}, {}}, Poll{121, {zoom()}, {hide}}, Accept{121.5, std::nullopt},
          Poll{122, {zoom()}, {}}, Poll{123, {zoom()}, {}}}},
        {"a withdrawn offer is not repeated during the same call",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, Withdraw{}, Poll{2, {zoom()}, {}},
          Poll{3, {zoom()}, {}}, Accept{3.5, std::nullopt}}},
        {"ignoring the offered application closes its offer",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, Poll{2, {zoom()}, {hide}, zoomIgnored},
          Poll{3, {zoom()}, {}}}},
        {"becoming busy closes the offer",
         {Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}, Poll{2, {zoom()}, {hide}, busy}}},
    };

    // Ends with the offer for Zoom open, made by the second capturing poll at 1, so the scenarios
    // built on it continue from 2.
    const std::vector<Step> offered{Poll{0, {zoom()}, {}}, Poll{1, {zoom()}, {show(zoom())}}};

    // An open offer survives a 4-second pause and closes once the call has ended.
    std::vector<Step> pause = offered;
    quiet(pause, 2, 6, {});
    // The silence began at 2, so 6 is 4 seconds in and 7 is 5 seconds in, where the offer must be
    // hidden.
    pause.push_back(Poll{7, {}, {hide}});
    all.push_back({"an open offer closes 5 seconds after the call stops", pause});

    // A recorded call: a 4-second pause goes unnoticed, a 5-second one ends it exactly once.
    std::vector<Step> recorded = then(offered, {Present{1}, Accept{2, "us.zoom.xos"}});
    // The machine is polled as busy while the recording runs, and that must not count against the
    // call being recorded.
    quiet(recorded, 2, 4, {zoom()}, busy);
    // Off from 5 and capturing again at 10; the last silent poll is 4 seconds in, so the call goes
    // on.
    quiet(recorded, 5, 9, {}, busy);
    quiet(recorded, 10, 11, {zoom()}, busy);
    // The application is still listed here but doesn't capture. That counts as silence just as an
    // empty list does, and the count starts anew at 12.
    quiet(recorded, 12, 16, {zoom(false)}, busy);
    // 17 is 5 seconds after 12, the first poll of this silence.
    recorded.push_back(Poll{17, {zoom(false)}, {offerStop}, busy});
    // The call stays silent, yet offerStop must not come a second time.
    quiet(recorded, 18, 19, {}, busy);
    // The recorded call was never suppressed by its own recording: the application's next call is offered.
    recorded.push_back(Finish{});
    // The last busy poll was at 19. The next call starts at 26, more than 5 seconds later, so the
    // busy period can't be what decides whether it is offered.
    quiet(recorded, 20, 25, {});
    recorded.push_back(Poll{26, {zoom()}, {}});
    recorded.push_back(Poll{27, {zoom()}, {show(zoom())}});
    all.push_back({"a recorded call ends after 5 seconds without capture, not 4", recorded});

    // Accepting one of two calls: the recording keeps the other suppressed for as long as it goes on, also
    // through a drop-out of 4 seconds; once it has been off for 5 it has ended, and the next call is offered.
    std::vector<Step> two{Poll{0, {chrome(), zoom()}, {}}, Poll{1, {chrome(), zoom()}, {show(chrome())}},
                          Present{1}, Accept{2, "com.google.Chrome"}};
    quiet(two, 2, 4, {chrome(), zoom()}, busy);
    two.push_back(Finish{});
    // Zoom captures on its own now, with nothing busy and the recording finished. It still gets no
    // offer, because it is the same call that was passed over when Chrome was accepted.
    quiet(two, 5, 12, {zoom()});
    quiet(two, 13, 16, {}); // off for 4 seconds ...
    quiet(two, 17, 20, {zoom()}); // ... still the same call
    quiet(two, 21, 25, {});
    // Zoom was off from 21, so by 26 its call has ended. This poll is the first sample of a new
    // call and the next one makes the offer.
    two.push_back(Poll{26, {zoom()}, {}});
    two.push_back(Poll{27, {zoom()}, {show(zoom())}});
    all.push_back({"accepting one call suppresses the other until it has been off for 5 seconds", two});

    // A call that starts while a recording runs: off for 4 seconds is a drop-out, 5 ends it.
    for (int offFor : {4, 5}) {
        std::vector<Step> during;
        quiet(during, 0, 3, {zoom()}, busy);
        // Nearly a minute without being busy brings no offer: the suppression lasts as long as the
        // call does and doesn't run out 5 seconds after the busy period.
        quiet(during, 4, 60, {zoom()});
        // The silence starts at 61. With offFor 4 it covers 61 to 64 and capture returns at 65;
        // with 5 it covers 61 to 65 and capture returns at 66, which makes 67 the poll that
        // offers.
        quiet(during, 61, 60 + offFor, {});
        during.push_back(Poll{61.0 + offFor, {zoom()}, {}});
        during.push_back(Poll{62.0 + offFor, {zoom()}, offFor < 5 ? std::vector<Effect>{} : std::vector{show(zoom())}});
        all.push_back({offFor < 5 ? "a call seen while busy stays suppressed through 4 seconds off"
                                  : "a call seen while busy is over after 5 seconds off, and the next is offered",
                       during});
    }

    // Back-to-back calls in one application: the recording is stopped at 10 while the call still captures, the
    // call drops out or ends at 12, and the application captures again. Stopped or declined, the call stays
    // suppressed through a drop-out; a capture once it has ended (10 seconds after the stop) is the next call.
    for (bool stopped : {true, false}) {
        // The silence starts at 12, so these values give 4, 5 and 8 seconds off: one drop-out and
        // two ended calls.
        for (int backAt : {16, 17, 20}) {
            std::vector<Step> steps = offered;
            if (stopped) {
                steps.insert(steps.end(), {Present{1}, Accept{2, "us.zoom.xos"}});
                quiet(steps, 2, 10, {zoom()}, busy);
                steps.push_back(Finish{});
            } else {
                steps.push_back(Dismiss{});
                quiet(steps, 2, 10, {zoom()});
            }
            // The call still captures after the stop or the dismissal, which must not bring its
            // offer back.
            quiet(steps, 11, 11, {zoom()});
            quiet(steps, 12, backAt - 1, {});
            steps.push_back(Poll{double(backAt), {zoom()}, {}});
            // Capture has to be seen twice, so an offer can come no earlier than the poll after
            // backAt: for 17 it comes at 18, for 16 not at all.
            steps.push_back(Poll{backAt + 1.0, {zoom()}, backAt - 12 < 5 ? std::vector<Effect>{} : std::vector{show(zoom())}});
            // Whichever way it went, the same call must cause no further effect: an open offer
            // isn't repeated and a suppressed call stays quiet.
            quiet(steps, backAt + 2, backAt + 4, {zoom()});
            all.push_back({std::string(stopped ? "stopped" : "declined") + ", back after " +
                               std::to_string(backAt - 12) + " seconds off",
                           steps});
        }
    }
    return all;
}

TEST(CallPromptStateTest, Scenarios)
{
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // A new machine for each scenario, since suppression and a recorded call would otherwise
        // carry over into the next one.
        CallPromptState machine;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            // The index counts every step, including each single poll that quiet added.
            SCOPED_TRACE("step " + std::to_string(i));
            std::visit(
                [&](const auto& step) {
                    using T = std::decay_t<decltype(step)>;
                    if constexpr (std::is_same_v<T, Poll>) {
                        CallActivitySnapshot snapshot{step.uptime, step.activities, step.reliable};
                        EXPECT_EQ(machine.poll(snapshot, step.availability), step.expected);
                    } else if constexpr (std::is_same_v<T, Present>) {
                        machine.markPresented(step.uptime);
                    } else if constexpr (std::is_same_v<T, Accept>) {
                        const std::optional<CallActivity> accepted = machine.accept(step.uptime);
                        EXPECT_EQ(accepted ? std::optional(accepted->bundleID) : std::nullopt, step.expected);
                    } else if constexpr (std::is_same_v<T, Dismiss>) {
                        machine.dismiss();
                    } else if constexpr (std::is_same_v<T, Withdraw>) {
                        machine.withdraw();
                    } else {
                        // Finish is what remains after the branches above. A new kind of step
                        // without a branch of its own would end up here and finish the recording.
                        machine.finishRecording();
                    }
                },
                scenario.steps[i]);
        }
    }
}

// Follows one offer through the accessors. It is shown at 1 but becomes visible only at 3, so
// accepting at 3.99 is refused and accepting at 4 succeeds. Accepting moves the call from asking
// to recordedCall, and finishRecording clears that in turn.
TEST(CallPromptStateTest, AcceptingRecordsTheCallUntilItEnds)
{
    CallPromptState machine;
    machine.poll({0, {zoom()}}, ready);
    ASSERT_EQ(machine.poll({1, {zoom()}}, ready), std::vector<Effect>{show(zoom())});
    EXPECT_EQ(machine.asking(), (CallPromptState::Asking{zoom(), 1}));
    machine.markPresented(3);
    EXPECT_EQ(machine.accept(3.99), std::nullopt);
    EXPECT_EQ(machine.accept(4), zoom());
    EXPECT_EQ(machine.asking(), std::nullopt);
    EXPECT_EQ(machine.recordedCall(), "us.zoom.xos");
    machine.finishRecording();
    EXPECT_EQ(machine.recordedCall(), std::nullopt);
}

} // namespace
} // namespace pellomar
