/*
 * Checks the logger from the outside: message formatting, redaction of private values, capture of
 * records, logging from several threads and the structured fields handed to GLib. Three of the
 * tests log while a Log::Capture is alive and then read its records, so the capture has to exist
 * before the first line is logged. The reveal variable and the GLib writer are process-wide: a
 * scope guard restores the variable, and the writer is replaced only in the child process of the
 * death test.
 */
#include "base/Log.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace pellomar {
namespace {

// Sets or clears the reveal variable for one test and puts back what was there.
class RevealPrivate {
public:
    explicit RevealPrivate(const char* value)
    {
        // The text is copied before setenv or unsetenv runs, because either may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(Log::revealPrivateVariable))
            previous_ = old;
        if (value)
            setenv(Log::revealPrivateVariable, value, 1);
        else
            unsetenv(Log::revealPrivateVariable);
    }
    ~RevealPrivate()
    {
        if (previous_)
            setenv(Log::revealPrivateVariable, previous_->c_str(), 1);
        else
            unsetenv(Log::revealPrivateVariable);
    }

private:
    // Empty means the variable was not set at all, so the destructor unsets it instead of leaving
    // an empty value behind.
    std::optional<std::string> previous_;
};

TEST(Log, FormatsArgumentsInOrder)
{
    struct Case {
        std::string expected;
        std::string actual;
    };
    // Placeholders are filled from left to right. One without an argument stays as text, and spare
    // arguments are appended after a space: "extra" with "a" and "b" gives "extra a b".
    const Case cases[] = {
        {"plain", Log::format("plain", {})},
        {"3 of 4.5 done: true", Log::format("{} of {} done: {}", {3, 4.5, true})},
        {"path /tmp/x, char c", Log::format("path {}, char {}", {std::filesystem::path("/tmp/x"), 'c'})},
        {"missing {} stays", Log::format("missing {} stays", {})},
        {"extra a b", Log::format("extra", {"a", std::string("b")})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

TEST(Log, PrivateValuesAreRedactedUnlessRevealed)
{
    const Log log{"MinutesUpload"};
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-token";
    struct Case {
        const char* variable;
        bool revealed;
    };
    const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        RevealPrivate reveal(c.variable);
        Log::Capture capture;
        // The first argument is a plain string and shows in all four cases; the one wrapped in
        // Log::Private depends on the variable.
        log.error("Upload of {} failed with token {}", std::string("take 7"), Log::Private(token));
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Log::Level::error);
        EXPECT_EQ(records[0].category, "MinutesUpload");
        EXPECT_EQ(capture.contains(token), c.revealed);
        EXPECT_EQ(records[0].message,
                  "Upload of take 7 failed with token " + (c.revealed ? token : std::string("<private>")));
    }
}

TEST(Log, CaptureTakesEveryLevelAndRestoresThePreviousWriter)
{
    const Log log{"CallRecorder"};
    Log::Capture outer;
    {
        Log::Capture inner;
        log.debug("d");
        log.info("i");
        log.notice("n");
        log.error("e");
        const auto records = inner.records();
        // The indexing below needs four records, so a wrong count has to end the test here.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].level, Log::Level::debug);
        EXPECT_EQ(records[1].level, Log::Level::info);
        EXPECT_EQ(records[2].level, Log::Level::notice);
        EXPECT_EQ(records[3].level, Log::Level::error);
    }
    EXPECT_TRUE(outer.records().empty());
    log.notice("after");
    EXPECT_TRUE(outer.contains("after"));
}

TEST(Log, LinesFromSeveralThreadsAreAllCaptured)
{
    const Log log{"CallRecorder"};
    Log::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i)
                log.info("thread {} line {}", t, i);
        });
    // Joining comes first, so that all 4 * 100 lines have been logged before they are counted.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(capture.records().size(), 400u);
    EXPECT_TRUE(capture.contains("thread 3 line 99"));
}

// The GLib writer sees the domain, the category and the syslog priority as structured fields.
GLogWriterOutput printFields(GLogLevelFlags, const GLogField* fields, gsize count, gpointer)
{
    std::string line;
    for (gsize i = 0; i < count; ++i) {
        line += fields[i].key;
        line += '=';
        // GLib marks a null-terminated value with a negative length; otherwise the value is that
        // many bytes and may lack a terminator.
        line += fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                     : std::string(static_cast<const char*>(fields[i].value),
                                                   static_cast<std::size_t>(fields[i].length));
        line += ';';
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return G_LOG_WRITER_HANDLED;
}

TEST(LogDeathTest, WritesStructuredFieldsToGlib)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // GLib allows its writer function to be set once per process, so this runs in a child. The
    // pattern is matched against the child's stderr, which is where printFields writes.
    EXPECT_EXIT(
        {
            unsetenv(Log::revealPrivateVariable);
            g_log_set_writer_func(printFields, nullptr, nullptr);
            Log{"ServerShare"}.error("Mount of {} failed", Log::Private("/Volumes/Data"));
            std::fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "GLIB_DOMAIN=app\\.pellomar\\.mac;PRIORITY=3;CATEGORY=ServerShare;MESSAGE=Mount of <private> failed;");
}

} // namespace
} // namespace pellomar
