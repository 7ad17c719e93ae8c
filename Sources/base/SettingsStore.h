#pragma once

// The user's settings ("user defaults"): typed values under arbitrary string keys, kept in a GKeyFile at
// $XDG_CONFIG_HOME/<application id>/settings.ini and rewritten atomically (temporary file, fsync, rename)
// whenever a value changes. The file may be a link (a dotfiles setup): the file at its end is read, and replaced
// in its own folder, and the link stays.
//
// Each value is stored as compact JSON text, so a read can tell a Boolean from a number, an integer from a
// double and a string from a list. Readers are type-tolerant: a stored value of another type reads as absent
// (nothing), exactly like a key that was never set. `contains` tells whether anything is stored at all.
//
// The file is opened without blocking and only when it is a regular file. The application's own settings.ini
// that cannot be read or parsed (or is too large), or is anything but a regular file (a FIFO, a folder), is left
// in place and the store starts empty; the first write moves it aside to "settings.ini.corrupt" before writing
// the new file. Whatever a link leads to is the user's: when it cannot be read as settings (a refused hand edit,
// a file too large, a folder, a FIFO, a socket, a device, a loop of links) it is never moved or written, and the
// store starts empty and keeps its values for the run, with one line in the log.

#include "base/Json.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GKeyFile GKeyFile;

namespace pellomar {

class SettingsStore {
public:
    // The store backed by `file`; an empty path gives a store that lives in memory only (for tests).
    explicit SettingsStore(std::filesystem::path file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // $XDG_CONFIG_HOME/<application id>/settings.ini
    static std::filesystem::path defaultFile(std::string_view applicationID);
    // The store of the application with that id (DeploymentConfig::applicationID) at defaultFile(), made on first
    // use and the same for every caller. Throws std::invalid_argument for an empty id.
    static SettingsStore& standard(std::string_view applicationID);

    const std::filesystem::path& file() const { return file_; }

    bool contains(std::string_view key) const;
    // The stored value whatever its type; nothing when absent or unreadable.
    std::optional<Json> value(std::string_view key) const;

    std::optional<bool> boolValue(std::string_view key) const;
    // Integers only: a stored double, even a whole one, reads as absent.
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    // Any stored number (an integer reads as its double).
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    // A list of strings; a list holding anything else reads as absent.
    std::optional<std::vector<std::string>> stringListValue(std::string_view key) const;
    // A JSON object, whatever its members hold (callers read those with the json:: readers).
    std::optional<Json> dictionaryValue(std::string_view key) const;

    // Each setter stores the value (replacing any other of any type) and writes the file when the value
    // changed. They return false when the value cannot be stored (a non-finite double, a non-object
    // dictionary) or the file cannot be written; the value is then still held in memory for this run.
    bool setBool(std::string_view key, bool value);
    bool setInteger(std::string_view key, std::int64_t value);
    bool setDouble(std::string_view key, double value);
    bool setString(std::string_view key, std::string_view value);
    bool setStringList(std::string_view key, const std::vector<std::string>& value);
    bool setDictionary(std::string_view key, const Json& value);
    // Removes the key; true when nothing is left under it (also when nothing was there).
    bool remove(std::string_view key);

private:
    bool store(std::string_view key, const Json& value);
    bool save(); // with mutex_ held
    void keepForThisRun(std::string_view kind);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    GKeyFile* keyFile_ = nullptr;
    bool keepAsideBeforeWrite_ = false; // the application's own file on disk was unreadable
    bool unsaved_ = false;              // the last write failed: the file is behind memory
    bool keptForThisRun_ = false;       // a link leads to something not to be written; said once
};

} // namespace pellomar
