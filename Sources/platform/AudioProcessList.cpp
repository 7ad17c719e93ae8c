#include "platform/AudioProcessList.h"

#include "base/FileError.h"
#include "base/Log.h"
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

const Log log{"ProcessTable"};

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
    std::optional<long long> innermost;
    bool ownUser = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (line.starts_with("PPid:")) {
            parent = parseDecimal(trimmed(line.substr(5)));
        } else if (line.starts_with("NSpid:")) {
            // The id in each pid namespace the process is in, outermost first.
            const std::vector<std::string_view> ids = fields(line.substr(6));
            if (!ids.empty())
                innermost = parseDecimal(ids.back());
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
    if (innermost && *innermost > 0 && *innermost <= std::numeric_limits<std::int32_t>::max())
        entry.innermostPID = std::int32_t(*innermost);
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
    auto found = memo.entries.find(pid);
    if (found == memo.entries.end())
        found = memo.entries.emplace(pid, read(pid)).first;
    return found->second;
}

namespace {

// The executable's base name as the client states it: as it was when it started.
bool namesExecutable(const ProcessTable::Entry& entry, std::string_view statedBinary)
{
    const std::string& name = entry.identity.executable;
    return !name.empty() && (statedBinary == name || (entry.deleted && statedBinary == name + " (deleted)"));
}

// Whether the process is the one a sandboxed client means: a process in a pid namespace of its own whose id there
// is the stated one, running the stated executable.
bool isSandboxedAs(const std::optional<ProcessTable::Entry>& entry, std::int32_t statedPID,
                   std::string_view statedBinary)
{
    return entry && entry->innermostPID == statedPID && entry->innermostPID != entry->identity.pid &&
           namesExecutable(*entry, statedBinary);
}

} // namespace

std::optional<std::int32_t> ProcessTable::sandboxedPID(std::int32_t statedPID, std::string_view statedBinary,
                                                       Memo& memo, SandboxMatches* matches) const
{
    const std::string key = std::to_string(statedPID) + "/" + std::string(statedBinary);
    if (matches) {
        if (const auto known = matches->find(key); known != matches->end()) {
            if (isSandboxedAs(lookUp(known->second, memo), statedPID, statedBinary))
                return known->second;
            matches->erase(known);
        }
    }
    if (!memo.readAll) {
        memo.readAll = true;
        try {
            const UniqueFd dir = openDirectoryPath(root_.string(), FinalLink::follow);
            std::size_t read = 0;
            for (const DirectoryEntry& item : listDirectory(dir.get())) {
                if (item.type != EntryType::directory)
                    continue;
                if (const std::optional<std::int32_t> pid = parsePID(item.name)) {
                    lookUp(*pid, memo);
                    if (++read >= maxProcesses || std::chrono::steady_clock::now() > memo.deadline)
                        break;
                }
            }
        } catch (const FileError&) {
            return std::nullopt;
        }
    }
    std::optional<std::int32_t> found;
    for (const auto& [pid, entry] : memo.entries) {
        if (!isSandboxedAs(entry, statedPID, statedBinary))
            continue;
        if (found) {
            log.info("A sandboxed client's process id matches several processes; none is taken");
            return std::nullopt;
        }
        found = pid;
    }
    if (found && matches) {
        if (matches->size() >= 256)
            matches->clear();
        (*matches)[key] = *found;
    }
    return found;
}

std::optional<std::int32_t> ProcessTable::verifiedPID(std::string_view statedPID, std::string_view statedBinary,
                                                      Memo* memo, SandboxMatches* matches) const
{
    const std::optional<std::int32_t> pid = parsePID(statedPID);
    if (!pid || statedBinary.empty())
        return std::nullopt;
    Memo local;
    Memo& seen = memo ? *memo : local;
    const std::optional<Entry>& entry = lookUp(*pid, seen);
    if (entry && namesExecutable(*entry, statedBinary))
        return pid;
    return sandboxedPID(*pid, statedBinary, seen, matches);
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
