#include "base/SettingsStore.h"

#include "base/Log.h"
#include "base/PrivateFiles.h"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace pellomar {
namespace {

constexpr const char* group = "defaults";
constexpr std::size_t maxValueDepth = 128;
// Far above what the settings ever hold; a larger file is not read into memory.
constexpr std::size_t maxFileBytes = 4 << 20;

const Log& log()
{
    static const Log instance{"SettingsStore"};
    return instance;
}

// Key-file key names cannot hold "=", brackets, line breaks or blanks at their ends, so every byte outside a
// small safe set is written as %XX. Dotted names and hexadecimal owner keys stay readable.
std::string encodeKey(std::string_view key)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(key.size());
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '.' || byte == '_' || byte == '-') {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0x0F]);
        }
    }
    return encoded;
}

// Where the settings path leads: the path itself, or the end of its chain of links (a dotfiles setup), which need
// not exist yet. A relative link is taken from the folder that holds it. Nothing for a chain without an end.
std::optional<std::filesystem::path> settingsTarget(const std::filesystem::path& file)
{
    std::filesystem::path path = file;
    for (int links = 0; links <= 40; ++links) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error)
            return std::nullopt;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::nullopt;
}

// What a settings link leads to when that is anything but a regular file: such an entry is not the
// application's to move or write (a folder of the user's, a device), so nothing is said when it is not one.
std::optional<std::string_view> nonRegularBehindLink(const std::filesystem::path& file,
                                                     const std::filesystem::path& target)
{
    struct stat status;
    if (target == file || ::lstat(target.c_str(), &status) != 0 || S_ISREG(status.st_mode))
        return std::nullopt;
    if (S_ISDIR(status.st_mode))
        return "a folder";
    if (S_ISFIFO(status.st_mode))
        return "a FIFO";
    if (S_ISSOCK(status.st_mode))
        return "a socket";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "a device";
    return "something other than a file";
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : file_(std::move(file)), keyFile_(g_key_file_new())
{
    if (file_.empty())
        return;
    // A link is read through to its end.
    const auto target = settingsTarget(file_);
    if (!target) {
        keepForThisRun("a loop of links");
        return;
    }
    if (const auto kind = nonRegularBehindLink(file_, *target)) {
        keepForThisRun(*kind);
        return;
    }
    std::string text;
    std::string problem;
    try {
        // Only a regular file is opened, without blocking and without following a link swapped in meanwhile: a
        // FIFO or a device must not hold up the start.
        struct stat status;
        if (::lstat(target->c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            throw FileError(EINVAL, "open");
        const UniqueFd fd = openFileAt(AT_FDCWD, target->string(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!statFd(fd.get()).isRegularFile())
            throw FileError(EINVAL, "open");
        text = readSmallFile(fd.get(), maxFileBytes);
    } catch (const FileError& failure) {
        if (failure.notFound())
            return;
        problem = failure.code() == EINVAL ? "not a regular file" : failure.what();
    }
    g_autoptr(GError) parseFailure = nullptr;
    if (problem.empty()
        && g_key_file_load_from_data(keyFile_, text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, &parseFailure))
        return;
    if (problem.empty())
        problem = parseFailure->message;
    // A partly read file may have left entries behind; start from nothing.
    g_key_file_free(keyFile_);
    keyFile_ = g_key_file_new();
    // A file behind a link is the user's (a hand edit in a dotfiles folder): it is not moved or replaced.
    if (*target != file_) {
        keepForThisRun("a file that cannot be read as settings (" + problem + ")");
        return;
    }
    keepAsideBeforeWrite_ = true;
    log().error("Settings file {} is unreadable ({}); starting with empty settings", Log::Private(file_), problem);
}

void SettingsStore::keepForThisRun(std::string_view kind)
{
    // Said once: every later change would otherwise repeat it.
    if (keptForThisRun_)
        return;
    keptForThisRun_ = true;
    log().error("The settings file {} leads to {}, which is left as it is; settings are kept for this run only",
                Log::Private(file_), kind);
}

SettingsStore::~SettingsStore()
{
    g_key_file_free(keyFile_);
}

std::filesystem::path SettingsStore::defaultFile(std::string_view applicationID)
{
    return std::filesystem::path(g_get_user_config_dir()) / applicationID / "settings.ini";
}

SettingsStore& SettingsStore::standard(std::string_view applicationID)
{
    if (applicationID.empty())
        throw std::invalid_argument("the standard settings need the application's id");
    // Never destroyed: callers may still read settings while static objects are torn down. An executable runs as
    // one id; a test may ask for a few.
    static std::mutex lock;
    static auto* const stores = new std::map<std::string, SettingsStore*, std::less<>>();
    const std::lock_guard guard(lock);
    const auto found = stores->find(applicationID);
    if (found != stores->end())
        return *found->second;
    auto* store = new SettingsStore(defaultFile(applicationID));
    stores->emplace(std::string(applicationID), store);
    return *store;
}

bool SettingsStore::contains(std::string_view key) const
{
    if (key.empty())
        return false;
    std::lock_guard lock(mutex_);
    return g_key_file_has_key(keyFile_, group, encodeKey(key).c_str(), nullptr);
}

std::optional<Json> SettingsStore::value(std::string_view key) const
{
    if (key.empty())
        return std::nullopt;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        g_autofree gchar* stored = g_key_file_get_value(keyFile_, group, encodeKey(key).c_str(), nullptr);
        if (!stored)
            return std::nullopt;
        text = stored;
    }
    auto parsed = json::parse(text, text.size(), maxValueDepth);
    if (!parsed)
        return std::nullopt;
    return std::move(parsed.value);
}

std::optional<bool> SettingsStore::boolValue(std::string_view key) const
{
    const auto stored = value(key);
    return stored ? json::asBool(*stored) : std::nullopt;
}

std::optional<std::int64_t> SettingsStore::integerValue(std::string_view key) const
{
    const auto stored = value(key);
    if (!stored || !stored->is_number_integer())
        return std::nullopt;
    return json::asInt64(*stored);
}

std::optional<double> SettingsStore::doubleValue(std::string_view key) const
{
    const auto stored = value(key);
    return stored ? json::asDouble(*stored) : std::nullopt;
}

std::optional<std::string> SettingsStore::stringValue(std::string_view key) const
{
    const auto stored = value(key);
    return stored ? json::asString(*stored) : std::nullopt;
}

std::optional<std::vector<std::string>> SettingsStore::stringListValue(std::string_view key) const
{
    const auto stored = value(key);
    return stored ? json::asStringList(*stored) : std::nullopt;
}

std::optional<Json> SettingsStore::dictionaryValue(std::string_view key) const
{
    auto stored = value(key);
    if (!stored || !stored->is_object())
        return std::nullopt;
    return stored;
}

bool SettingsStore::setBool(std::string_view key, bool value)
{
    return store(key, Json(value));
}

bool SettingsStore::setInteger(std::string_view key, std::int64_t value)
{
    return store(key, Json(value));
}

bool SettingsStore::setDouble(std::string_view key, double value)
{
    // JSON text has no NaN or infinity; storing one would silently turn it into null.
    if (!std::isfinite(value))
        return false;
    return store(key, Json(value));
}

bool SettingsStore::setString(std::string_view key, std::string_view value)
{
    return store(key, Json(std::string(value)));
}

bool SettingsStore::setStringList(std::string_view key, const std::vector<std::string>& value)
{
    return store(key, Json(value));
}

bool SettingsStore::setDictionary(std::string_view key, const Json& value)
{
    if (!value.is_object())
        return false;
    return store(key, value);
}

bool SettingsStore::store(std::string_view key, const Json& value)
{
    if (key.empty())
        return false;
    const std::string text = json::dump(value);
    const std::string name = encodeKey(key);
    std::lock_guard lock(mutex_);
    g_autofree gchar* existing = g_key_file_get_value(keyFile_, group, name.c_str(), nullptr);
    const bool unchanged = existing != nullptr && text == existing;
    if (unchanged && !unsaved_)
        return true;
    // Compact JSON is one line that starts with no blank, so it goes into the file as it is, unescaped.
    g_key_file_set_value(keyFile_, group, name.c_str(), text.c_str());
    return save();
}

bool SettingsStore::remove(std::string_view key)
{
    if (key.empty())
        return true;
    const std::string name = encodeKey(key);
    std::lock_guard lock(mutex_);
    if (!g_key_file_has_key(keyFile_, group, name.c_str(), nullptr) && !unsaved_)
        return true;
    g_key_file_remove_key(keyFile_, group, name.c_str(), nullptr);
    return save();
}

bool SettingsStore::save()
{
    if (file_.empty())
        return true;
    unsaved_ = true;
    if (keptForThisRun_)
        return false;
    const auto folder = file_.parent_path();
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        log().error("Cannot create the settings folder {}: {}", Log::Private(folder), std::strerror(errno));
        return false;
    }
    // Through a link the file at its end is replaced, in its own folder; the link stays as the user made it.
    const auto target = settingsTarget(file_);
    if (!target) {
        keepForThisRun("a loop of links");
        return false;
    }
    if (const auto kind = nonRegularBehindLink(file_, *target)) {
        keepForThisRun(*kind);
        return false;
    }
    // Only the application's own entry gets here unreadable or as anything but a regular file: it is set aside.
    struct stat status;
    const bool exists = ::lstat(target->c_str(), &status) == 0;
    if (keepAsideBeforeWrite_ || (exists && !S_ISREG(status.st_mode))) {
        const auto aside = target->string() + ".corrupt";
        if (std::rename(target->c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            // Writing now would destroy the only copy of the old settings.
            log().error("Cannot move the unreadable settings file {} aside: {}", Log::Private(*target),
                        std::strerror(errno));
            return false;
        }
        keepAsideBeforeWrite_ = false;
    }
    gsize length = 0;
    g_autofree gchar* data = g_key_file_to_data(keyFile_, &length, nullptr);
    g_autoptr(GError) failure = nullptr;
    if (!g_file_set_contents_full(
            target->c_str(), data, static_cast<gssize>(length),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600,
            &failure)) {
        log().error("Cannot write the settings file {}: {}", Log::Private(file_), failure->message);
        return false;
    }
    unsaved_ = false;
    return true;
}

} // namespace pellomar
