/*
 * Turns log calls into records and hands each to one process-wide writer, or to GLib when none is
 * set. Lines are formatted and redacted before the writer is chosen, so a replacement gets the
 * same text as GLib. A mutex guards the writer slot, which Capture borrows for its lifetime.
 */
#include "base/Log.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellomar {
namespace {

std::mutex writerMutex;
// Built on first use, so logging during static initialisation finds it ready. Hold writerMutex
// while using the reference.
Log::Writer& currentWriter()
{
    static Log::Writer writer;
    return writer;
}

GLogLevelFlags glibLevel(Log::Level level)
{
    switch (level) {
    case Log::Level::debug:
        return G_LOG_LEVEL_DEBUG;
    case Log::Level::info:
        return G_LOG_LEVEL_INFO;
    case Log::Level::notice:
        return G_LOG_LEVEL_MESSAGE;
    case Log::Level::error:
        // Not G_LOG_LEVEL_ERROR or CRITICAL: those abort the program (always, or under G_DEBUG).
        return G_LOG_LEVEL_WARNING;
    }
    return G_LOG_LEVEL_MESSAGE;
}

// syslog priorities, so the journal files our errors as errors although GLib calls them warnings.
const char* priority(Log::Level level)
{
    switch (level) {
    case Log::Level::debug:
        return "7";
    case Log::Level::info:
        return "6";
    case Log::Level::notice:
        return "5";
    case Log::Level::error:
        return "3";
    }
    return "5";
}

void writeToGlib(const Log::Record& record)
{
    const GLogField fields[] = {
        {"GLIB_DOMAIN", Log::domain, -1},
        {"PRIORITY", priority(record.level), -1},
        {"CATEGORY", record.category.c_str(), -1},
        {"MESSAGE", record.message.c_str(), -1},
    };
    g_log_structured_array(glibLevel(record.level), fields, G_N_ELEMENTS(fields));
}

} // namespace

std::string Log::doubleText(double value)
{
    char text[32];
    // 17 significant digits let the text read back as the same double, so 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool Log::revealsPrivate()
{
    const char* value = std::getenv(revealPrivateVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string Log::format(std::string_view format, std::initializer_list<Arg> args)
{
    const bool reveal = revealsPrivate();
    auto text = [reveal](const Arg& arg) -> const std::string& {
        static const std::string hidden = redacted;
        return arg.isPrivate() && !reveal ? hidden : arg.text();
    };
    std::string line;
    line.reserve(format.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        // Inserted text is not scanned again, so an argument that contains "{}" cannot use up the
        // next one. "a {} b {}" with only 5 gives "a 5 b {}"; "a" with 5 gives "a 5".
        if (next != args.end() && format.compare(i, 2, "{}") == 0) {
            line += text(*next++);
            i += 2;
        } else {
            line.push_back(format[i++]);
        }
    }
    for (; next != args.end(); ++next) {
        line.push_back(' ');
        line += text(*next);
    }
    return line;
}

void Log::write(Level level, std::string_view formatText, std::initializer_list<Arg> args) const
{
    Record record{level, category_, format(formatText, args)};
    Writer writer;
    {
        // The writer is copied under the lock and called after it is released, so it may log or
        // call setWriter() itself without deadlock. A writer just replaced can therefore still
        // receive a record.
        std::lock_guard lock(writerMutex);
        writer = currentWriter();
    }
    if (writer)
        writer(record);
    else
        writeToGlib(record);
}

Log::Writer Log::setWriter(Writer writer)
{
    std::lock_guard lock(writerMutex);
    Writer previous = std::move(currentWriter());
    currentWriter() = std::move(writer);
    return previous;
}

Log::Capture::Capture()
{
    previous_ = setWriter([state = state_](const Record& record) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(record);
    });
}

Log::Capture::~Capture()
{
    // Nested captures must end in reverse order, since each puts back the writer it found.
    setWriter(std::move(previous_));
}

std::vector<Log::Record> Log::Capture::records() const
{
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool Log::Capture::contains(std::string_view text) const
{
    std::lock_guard lock(state_->mutex);
    for (const auto& record : state_->records) {
        if (record.message.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace pellomar
