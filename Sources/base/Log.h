#pragma once

// Structured logging to GLib (and from there to the journal or stderr) under the domain "app.pellomar.mac",
// with one CATEGORY field per component.
//
//     const Log log{"MinutesRecordingStore"};
//     log.error("Skipped {} unreadable takes in {}", count, Log::Private(folder));
//
// Each "{}" takes the next argument. Arguments wrapped in Log::Private (paths, user data, tokens) are written
// as "<private>" unless a developer sets PELLOMAR_LOG_PRIVATE=1 in the environment.

#include <concepts>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pellomar {

class Log {
public:
    enum class Level { debug, info, notice, error };

    static constexpr const char* domain = "app.pellomar.mac";
    static constexpr const char* revealPrivateVariable = "PELLOMAR_LOG_PRIVATE";
    static constexpr const char* redacted = "<private>";

    // A value written as "<private>" unless private values are revealed.
    class Private {
    public:
        template <class T>
        explicit Private(const T& value) : text_(toText(value))
        {
        }
        const std::string& text() const { return text_; }

    private:
        std::string text_;
    };

    // One argument of a log line; built implicitly from text, numbers, Booleans, paths and Private.
    class Arg {
    public:
        Arg(const Private& value) : text_(value.text()), isPrivate_(true) {} // NOLINT: implicit on purpose
        template <class T>
            requires(!std::same_as<std::remove_cvref_t<T>, Private>)
        Arg(const T& value) : text_(toText(value)) // NOLINT: implicit on purpose
        {
        }
        const std::string& text() const { return text_; }
        bool isPrivate() const { return isPrivate_; }

    private:
        std::string text_;
        bool isPrivate_ = false;
    };

    struct Record {
        Level level;
        std::string category;
        std::string message; // as written: private values already redacted or revealed
    };
    using Writer = std::function<void(const Record&)>;

    explicit Log(std::string category) : category_(std::move(category)) {}
    const std::string& category() const { return category_; }

    template <class... Args>
    void debug(std::string_view format, const Args&... args) const
    {
        write(Level::debug, format, {Arg(args)...});
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) const
    {
        write(Level::info, format, {Arg(args)...});
    }
    template <class... Args>
    void notice(std::string_view format, const Args&... args) const
    {
        write(Level::notice, format, {Arg(args)...});
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const
    {
        write(Level::error, format, {Arg(args)...});
    }

    void write(Level level, std::string_view format, std::initializer_list<Arg> args) const;

    // The line as it would be written. Placeholders without an argument stay as "{}"; extra arguments are
    // appended, separated by spaces, so nothing handed in is silently lost.
    static std::string format(std::string_view format, std::initializer_list<Arg> args);

    // True when PELLOMAR_LOG_PRIVATE is "1" in the environment (read at every line).
    static bool revealsPrivate();

    // Sends every record to `writer` instead of GLib (an empty writer restores GLib); returns the previous one.
    static Writer setWriter(Writer writer);

    // Collects the records written while it lives, in place of GLib; restores the previous writer after.
    class Capture {
    public:
        Capture();
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

        std::vector<Record> records() const;
        // True when any captured message contains `text`.
        bool contains(std::string_view text) const;

    private:
        struct State {
            std::mutex mutex;
            std::vector<Record> records;
        };
        // Shared with the installed writer, which another thread may still be calling as this ends.
        std::shared_ptr<State> state_ = std::make_shared<State>();
        Writer previous_;
    };

private:
    template <class T>
    static std::string toText(const T& value)
    {
        using V = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<V, bool>)
            return value ? "true" : "false";
        else if constexpr (std::is_same_v<V, char>)
            return std::string(1, value);
        else if constexpr (std::is_integral_v<V>)
            return std::to_string(value);
        else if constexpr (std::is_floating_point_v<V>)
            return doubleText(static_cast<double>(value));
        else if constexpr (std::is_same_v<V, std::filesystem::path>)
            return value.string();
        else if constexpr (std::is_convertible_v<const T&, std::string_view>)
            return std::string(std::string_view(value));
        else
            static_assert(sizeof(T) == 0, "Log arguments are text, numbers, Booleans or paths");
    }
    static std::string doubleText(double value);

    std::string category_;
};

} // namespace pellomar
