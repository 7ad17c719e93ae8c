// The ThreadSanitizer build's suppressions (tests/tsan.supp) hide GLib's own unordered memory work, never a race of
// ours: a race on a GString that our code plants is still reported with them in force.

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

// One thread appends to a GString (the append is inlined here; growing the text is GLib's) while this one reads the
// text without a lock. ThreadSanitizer sees a race only while both run; a few rounds make sure some overlap.
// Returns what it read, so nothing is optimised away.
[[gnu::noinline]] std::size_t plantedRaceOnAGString()
{
    std::size_t seen = 0;
    for (int round = 0; round < 50; ++round) {
        GString* text = g_string_sized_new(4096);
        const char* buffer = text->str;
        std::thread appender([text] {
            for (int i = 0; i < 4000; ++i)
                g_string_append_c(text, 'x');
        });
        for (int i = 0; i < 4000; ++i)
            seen += static_cast<unsigned char>(buffer[i]);
        appender.join();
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
        "WARNING: ThreadSanitizer: data race.*plantedRaceOnAGString");
}

} // namespace
