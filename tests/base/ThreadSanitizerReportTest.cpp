// The ThreadSanitizer build's suppressions (tests/tsan.supp) hide GLib's own unordered memory work, never a race of
// ours: a race between our code and GLib growing a GString is still reported with them in force.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif

// One thread grows a GString with g_string_append, so GLib reallocates its text, while this one reads the old text
// without a lock: the other side of the race is GLib's realloc, which the former race:g_realloc entry (and ignoring
// GLib's calls) hid. Nothing orders the two, so either order is reported: a race, or a read of freed memory.
// Returns what it read, so nothing is optimised away.
[[gnu::noinline]] std::size_t plantedRaceOnAGString()
{
    static const std::string tail(4096, 'x');
    std::size_t seen = 0;
    for (int round = 0; round < 50; ++round) {
        GString* text = g_string_new("0123456789");
        const char* before = text->str;
        std::thread grower([text] { g_string_append(text, tail.c_str()); });
        for (int i = 0; i < 10; ++i)
            seen += static_cast<unsigned char>(before[i]);
        grower.join();
        g_string_free(text, TRUE);
    }
    return seen;
}

TEST(ThreadSanitizerReport, ARaceOfOursOnAGStringIsReportedDespiteTheSuppressions)
{
    if (!threadSanitizer)
        GTEST_SKIP() << "only the ThreadSanitizer build can report a race";
    // The child is this program again (a thread-safe death test), started with the suppressions of the TSan set.
    const std::string options = std::string("suppressions=") + PELLOMAR_TSAN_SUPPRESSIONS + " exitcode=66";
    ASSERT_EQ(setenv("TSAN_OPTIONS", options.c_str(), 1), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static volatile std::size_t sink = plantedRaceOnAGString();
            static_cast<void>(sink);
            std::exit(0); // ThreadSanitizer's exit code replaces this one when it reported
        },
        testing::ExitedWithCode(66),
        "WARNING: ThreadSanitizer: (data race|heap-use-after-free).*plantedRaceOnAGString");
}

} // namespace
