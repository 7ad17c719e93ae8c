#include "platform/AudioProcessList.h"

#include "base/FileError.h"
#include "base/PrivateFiles.h"
#include "base/UniqueFd.h"

#include <glib.h>

#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace pellomar {

namespace {

// A small /proc file read whole; nothing when it cannot be opened or read, is not a regular file, or is larger
// than `cap`. The process controls part of the path: a FIFO or device there must not stall the read, and a
// final link is not followed.
std::optional<std::string> readProcFile(const std::filesystem::path& path, std::size_t cap)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    try {
        return readSmallFile(fd.get(), cap);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::optional<long long> parseDecimal(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> result;
    while (!(text = trimmed(text)).empty()) {
        const auto end = text.find_first_of(" \t");
        result.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    return result;
}

} // namespace

ProcessTable::ProcessTable(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::int32_t> ProcessTable::parsePID(std::string_view text)
{
    if (text.empty() || text.size() > 10 || text.front() == '0')
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const std::optional<long long> value = parseDecimal(text);
    if (!value || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return std::int32_t(*value);
}

std::optional<ProcessTable::Entry> ProcessTable::read(std::int32_t pid) const
{
    const std::filesystem::path dir = root_ / std::to_string(pid);
    const std::optional<std::string> text = readProcFile(dir / "status", 16 * 1024);
    if (!text)
        return std::nullopt;
    std::optional<long long> parent;
    bool ownUser = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (line.starts_with("PPid:")) {
            parent = parseDecimal(trimmed(line.substr(5)));
        } else if (line.starts_with("Uid:")) {
            // real, effective, saved, file system
            const std::vector<std::string_view> ids = fields(line.substr(4));
            ownUser = ids.size() >= 2 && parseDecimal(ids[0]) == ::getuid() && parseDecimal(ids[1]) == ::geteuid();
        }
    }
    if (!parent || *parent < 0 || *parent > std::numeric_limits<std::int32_t>::max() || !ownUser)
        return std::nullopt;

    Entry entry;
    entry.identity.pid = pid;
    entry.parent = std::int32_t(*parent);
    char target[4096];
    const std::filesystem::path exe = dir / "exe";
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
    if (n > 0 && std::size_t(n) < sizeof target) {
        std::string_view path(target, std::size_t(n));
        constexpr std::string_view deleted = " (deleted)";
        entry.deleted = path.ends_with(deleted);
        if (entry.deleted)
            path.remove_suffix(deleted.size());
        const auto slash = path.rfind('/');
        entry.identity.executable = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }

    // Every Flatpak sandbox carries this file at its root, written by the launcher, read-only inside.
    if (const std::optional<std::string> info = readProcFile(dir / "root" / ".flatpak-info", 64 * 1024)) {
        g_autoptr(GKeyFile) file = g_key_file_new();
        if (g_key_file_load_from_data(file, info->data(), info->size(), G_KEY_FILE_NONE, nullptr)) {
            g_autofree gchar* name = g_key_file_get_string(file, "Application", "name", nullptr);
            if (name && *name)
                entry.identity.flatpakID = name;
        }
    }
    return entry;
}

const std::optional<ProcessTable::Entry>& ProcessTable::lookUp(std::int32_t pid, Memo& memo) const
{
    auto found = memo.find(pid);
    if (found == memo.end())
        found = memo.emplace(pid, read(pid)).first;
    return found->second;
}

std::optional<std::int32_t> ProcessTable::verifiedPID(std::string_view statedPID, std::string_view statedBinary,
                                                      Memo* memo) const
{
    const std::optional<std::int32_t> pid = parsePID(statedPID);
    if (!pid || statedBinary.empty())
        return std::nullopt;
    Memo local;
    const std::optional<Entry>& entry = lookUp(*pid, memo ? *memo : local);
    if (!entry || entry->identity.executable.empty())
        return std::nullopt;
    // A client names itself after its executable as it was when it started.
    const std::string& name = entry->identity.executable;
    if (statedBinary != name && !(entry->deleted && statedBinary == name + " (deleted)"))
        return std::nullopt;
    return pid;
}

std::vector<ProcessIdentity> ProcessTable::lineage(std::int32_t pid, Memo* memo) const
{
    Memo local;
    Memo& seen = memo ? *memo : local;
    std::vector<ProcessIdentity> chain;
    while (pid > 1 && chain.size() < maxLineage) {
        const std::optional<Entry>& entry = lookUp(pid, seen);
        if (!entry)
            break;
        chain.push_back(entry->identity);
        if (entry->parent == pid)
            break;
        pid = entry->parent;
    }
    return chain;
}

} // namespace pellomar
