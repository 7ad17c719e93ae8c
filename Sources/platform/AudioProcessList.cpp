/*
 * Confirms the process ids that clients state about themselves, and follows a process up through
 * its parents, by reading a /proc tree. verifiedPID first tries the stated id as it stands;
 * failing that, sandboxedPID searches for a process that has this id inside its own pid namespace.
 * The search relies on a SandboxLookups, which lookAtNewProcesses brings up to date from the
 * kernel's last handed-out id, or lookThroughEveryProcess rebuilds when that id cannot be
 * followed. A Memo serves a single listing, while a SandboxLookups may live across listings,
 * provided startListing is called as each one begins.
 */
#include "platform/AudioProcessList.h"

#include "base/FileError.h"
#include "base/Log.h"
#include "base/PrivateFiles.h"
#include "base/UniqueFd.h"

#include <glib.h>

#include <algorithm>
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
    // The type is checked on the open descriptor, not on the path, so the file that was checked is
    // the file that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    try {
        return readSmallFile(fd.get(), cap);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// The whole text must be one number: empty text, trailing characters ("12 kB") and overflow give
// nothing. A leading minus is accepted, so callers check the range themselves.
std::optional<long long> parseDecimal(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Strips spaces and tabs only. A newline stays, which is why pidCursor removes it by hand.
std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The pieces are views into the caller's text, which must outlive them. The rest keeps its leading
// separator until trimmed drops it on the next pass, so runs of blanks yield no empty fields.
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
    // 2147483647 has ten digits, so anything longer cannot fit. The check for a leading zero
    // refuses "0" as well as "007".
    if (text.empty() || text.size() > 10 || text.front() == '0')
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const std::optional<long long> value = parseDecimal(text);
    // Ten digits can still be too many: 4294967295 passes the length check and is refused here.
    if (!value || *value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return std::int32_t(*value);
}

namespace {

// The fields of /proc/<pid>/status that the table reads.
struct StatusFields {
    std::optional<long long> threadGroup;
    std::optional<long long> parent;
    std::optional<long long> innermost; // NSpid's last field
    bool ownUser = false;
};

// A line that is missing or malformed leaves its field empty, and ownUser stays false unless a Uid
// line proves otherwise, so an incomplete status never passes for this user's process. For
// example, "NSpid: 4711 12" gives an innermost id of 12.
StatusFields parseStatus(std::string_view rest)
{
    StatusFields status;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (line.starts_with("Tgid:")) {
            status.threadGroup = parseDecimal(trimmed(line.substr(5)));
        } else if (line.starts_with("PPid:")) {
            status.parent = parseDecimal(trimmed(line.substr(5)));
        } else if (line.starts_with("NSpid:")) {
            // The id in each pid namespace the process is in, outermost first.
            const std::vector<std::string_view> ids = fields(line.substr(6));
            if (!ids.empty())
                status.innermost = parseDecimal(ids.back());
        } else if (line.starts_with("Uid:")) {
            // real, effective, saved, file system
            const std::vector<std::string_view> ids = fields(line.substr(4));
            // Both the real and the effective id must match, so a program that this user started
            // but that runs under another user's id does not count. An id that does not parse
            // compares unequal.
            status.ownUser =
                ids.size() >= 2 && parseDecimal(ids[0]) == ::getuid() && parseDecimal(ids[1]) == ::geteuid();
        }
    }
    return status;
}

} // namespace

// Only the status decides whether there is an entry. The executable and the Flatpak id are extras:
// when they cannot be read they stay empty and the process is still returned.
std::optional<ProcessTable::Entry> ProcessTable::read(std::int32_t pid, std::size_t& reads) const
{
    const std::filesystem::path dir = root_ / std::to_string(pid);
    const std::optional<std::string> text = readProcFile(dir / "status", 16 * 1024);
    if (!text)
        return std::nullopt;
    ++reads;
    const StatusFields status = parseStatus(*text);
    const std::optional<long long>& parent = status.parent;
    const std::optional<long long>& innermost = status.innermost;
    if (!parent || *parent < 0 || *parent > std::numeric_limits<std::int32_t>::max() || !status.ownUser)
        return std::nullopt;

    Entry entry;
    entry.identity.pid = pid;
    entry.parent = std::int32_t(*parent);
    // Left at 0 when NSpid is absent or out of range. As parsePID yields 1 or more, 0 can never
    // match a stated id.
    if (innermost && *innermost > 0 && *innermost <= std::numeric_limits<std::int32_t>::max())
        entry.innermostPID = std::int32_t(*innermost);
    char target[4096];
    const std::filesystem::path exe = dir / "exe";
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
    // readlink neither terminates the text nor reports that it was cut, so a result that fills the
    // buffer is dropped as possibly incomplete.
    if (n > 0 && std::size_t(n) < sizeof target) {
        std::string_view path(target, std::size_t(n));
        constexpr std::string_view deleted = " (deleted)";
        // The kernel adds this suffix to the link once the file is unlinked: "/usr/bin/player
        // (deleted)" becomes the name "player" with deleted set.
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

// Failures are remembered too, so a process that could not be read stays absent for the rest of
// the listing. The returned reference survives later insertions, because an unordered_map does not
// move its elements when it grows.
const std::optional<ProcessTable::Entry>& ProcessTable::lookUp(std::int32_t pid, Memo& memo) const
{
    auto found = memo.entries.find(pid);
    if (found == memo.entries.end())
        found = memo.entries.emplace(pid, read(pid, memo.processReads)).first;
    return found->second;
}

// Does not look at the owner; that is left to lookUp, which isSandboxedAs depends on. With pid
// 4711, an innermost id of 12 returns 12, while 4711 itself means no namespace of its own and
// returns 0.
std::optional<std::int32_t> ProcessTable::sandboxIdentity(std::int32_t pid, Memo& memo) const
{
    const std::optional<std::string> text = readProcFile(root_ / std::to_string(pid) / "status", 16 * 1024);
    if (!text)
        return std::nullopt;
    ++memo.processReads;
    const StatusFields status = parseStatus(*text);
    // A thread answers under its own id too, but is not listed and states no id of its own.
    if (status.threadGroup && *status.threadGroup != pid)
        return std::nullopt;
    const bool ownNamespace = status.innermost && *status.innermost > 0 &&
                              *status.innermost <= std::numeric_limits<std::int32_t>::max() && *status.innermost != pid;
    return ownNamespace ? std::int32_t(*status.innermost) : 0;
}

std::optional<std::pair<std::int64_t, std::int64_t>> ProcessTable::pidCursor() const
{
    // The last id handed out is counted in this process's pid namespace; /proc may be another's.
    char self[32];
    const std::filesystem::path selfLink = root_ / "self";
    const ssize_t n = ::readlink(selfLink.c_str(), self, sizeof self);
    // The self link gives this process's id as the tree numbers it. If that differs from getpid,
    // or the link is missing, there is no cursor and each look has to go through all processes.
    if (n <= 0 || std::size_t(n) >= sizeof self || std::string_view(self, std::size_t(n)) != std::to_string(::getpid()))
        return std::nullopt;
    const std::optional<std::string> loadavg = readProcFile(root_ / "loadavg", 256);
    const std::optional<std::string> pidMax = readProcFile(root_ / "sys" / "kernel" / "pid_max", 64);
    if (!loadavg || !pidMax)
        return std::nullopt;
    const std::vector<std::string_view> parts = fields(*loadavg);
    const std::vector<std::string_view> maxParts = fields(*pidMax);
    // A loadavg such as "0.10 0.20 0.30 2/512 4711" has five fields, the last being the newest id.
    // Any other shape is refused rather than misread.
    if (parts.size() != 5 || maxParts.size() != 1)
        return std::nullopt;
    std::string_view last = parts.back();
    if (last.ends_with('\n'))
        last.remove_suffix(1);
    std::string_view largest = maxParts.front();
    if (largest.ends_with('\n'))
        largest.remove_suffix(1);
    const std::optional<long long> lastPID = parseDecimal(last);
    const std::optional<long long> limit = parseDecimal(largest);
    // The limit is exclusive: the largest id is limit - 1, and that is what must fit in 32 bits.
    if (!lastPID || !limit || *limit < 2 || *limit - 1 > std::numeric_limits<std::int32_t>::max() || *lastPID < 0 ||
        *lastPID >= *limit)
        return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{*lastPID, *limit};
}

// At this point usedThisListing still speaks of the previous listing. Resetting lastPID forces a
// full look when one is next needed; matches may stay, since sandboxedPID checks each again before
// using it.
void ProcessTable::SandboxLookups::startListing()
{
    if (!usedThisListing) {
        sandboxed.clear();
        unseen.clear();
        lastPID.reset();
    }
    usedThisListing = false;
}

// lastPID is set only after the whole directory was walked. On an early return the processes found
// so far still serve this listing, but the empty lastPID makes the next look a full one.
void ProcessTable::lookThroughEveryProcess(Memo& memo, SandboxLookups& lookups) const
{
    // Read first: a process started during the look is read again by the next one.
    const auto cursor = pidCursor();
    lookups.sandboxed.clear();
    lookups.unseen.clear();
    lookups.lastPID.reset();
    std::vector<std::int32_t> listed;
    try {
        const UniqueFd dir = openDirectoryPath(root_.string(), FinalLink::follow);
        std::size_t read = 0;
        for (const DirectoryEntry& item : listDirectory(dir.get())) {
            if (item.type != EntryType::directory)
                continue;
            const std::optional<std::int32_t> pid = parsePID(item.name);
            if (!pid)
                continue;
            if (read++ >= maxProcesses || std::chrono::steady_clock::now() > memo.deadline)
                return; // not every process was reached: the next look starts afresh
            listed.push_back(*pid);
            if (const std::optional<std::int32_t> inner = sandboxIdentity(*pid, memo); inner && *inner)
                lookups.sandboxed[*pid] = *inner;
        }
    } catch (const FileError&) {
        return;
    }
    if (!cursor)
        return;
    lookups.lastPID = cursor->first;
    // The last ids handed out may belong to processes that were not listed yet.
    std::sort(listed.begin(), listed.end());
    // Covers the last 64 ids: a cursor of 1000 checks 937 to 1000, a cursor of 10 checks 1 to 10.
    // The binary search needs the sort above.
    for (std::int64_t pid = std::max<std::int64_t>(1, cursor->first - 63); pid <= cursor->first; ++pid)
        if (!std::binary_search(listed.begin(), listed.end(), std::int32_t(pid)))
            lookups.unseen.push_back(std::int32_t(pid));
}

void ProcessTable::lookAtNewProcesses(Memo& memo, SandboxLookups& lookups) const
{
    const auto cursor = pidCursor();
    // The increments can be followed only from a known starting id below the current limit. A
    // sandboxed map that has grown too large is rebuilt as well, which sheds entries of processes
    // that have ended.
    if (!cursor || !lookups.lastPID || *lookups.lastPID >= cursor->second ||
        lookups.sandboxed.size() > maxNewProcesses)
        return lookThroughEveryProcess(memo, lookups);
    const auto [last, limit] = *cursor;
    const std::int64_t previous = *lookups.lastPID;
    // Ids are handed out upwards and start again from the lowest below the limit.
    const std::int64_t handedOut = last >= previous ? last - previous : (limit - 1 - previous) + last;
    // With a limit of 32768, a previous id of 32760 and a last id of 305, 7 + 305 = 312 ids were
    // handed out, few enough to read one by one.
    if (handedOut > std::int64_t(maxNewProcesses))
        return lookThroughEveryProcess(memo, lookups);

    // Erasing matters as much as adding: a reused id may now belong to a process outside any
    // sandbox, or to none.
    const auto note = [&](std::int32_t pid, const std::optional<std::int32_t>& inner) {
        if (inner && *inner)
            lookups.sandboxed[pid] = *inner;
        else
            lookups.sandboxed.erase(pid);
    };
    std::vector<std::int32_t> unseen;
    // These ids get this one further read. Those still without a process are not carried over, as
    // the new list is filled only by the loop below.
    for (const std::int32_t pid : lookups.unseen)
        note(pid, sandboxIdentity(pid, memo));
    for (std::int64_t pid = previous; pid != last;) {
        if (std::chrono::steady_clock::now() > memo.deadline)
            break;
        pid = pid + 1 >= limit ? 1 : pid + 1;
        const std::optional<std::int32_t> inner = sandboxIdentity(std::int32_t(pid), memo);
        note(std::int32_t(pid), inner);
        if (!inner)
            unseen.push_back(std::int32_t(pid));
        // Advanced after each id, so when the deadline ends the loop the next look resumes exactly
        // where this one stopped.
        lookups.lastPID = pid;
    }
    lookups.unseen = std::move(unseen);
}

namespace {

// The executable's base name as the client states it: as it was when it started.
bool namesExecutable(const ProcessTable::Entry& entry, std::string_view statedBinary)
{
    // An executable that could not be read has an empty name and confirms nothing. A replaced one
    // is accepted with or without the kernel's suffix.
    const std::string& name = entry.identity.executable;
    return !name.empty() && (statedBinary == name || (entry.deleted && statedBinary == name + " (deleted)"));
}

// Whether the process is the one a sandboxed client means: a process in a pid namespace of its own whose id there
// is the stated one, running the stated executable.
bool isSandboxedAs(const std::optional<ProcessTable::Entry>& entry, std::int32_t statedPID,
                   std::string_view statedBinary)
{
    // An id equal to the outer one means the process has no namespace of its own, a case
    // verifiedPID has already tried directly.
    return entry && entry->innermostPID == statedPID && entry->innermostPID != entry->identity.pid &&
           namesExecutable(*entry, statedBinary);
}

} // namespace

std::optional<std::int32_t> ProcessTable::sandboxedPID(std::int32_t statedPID, std::string_view statedBinary,
                                                       Memo& memo, SandboxLookups& lookups) const
{
    const std::string key = std::to_string(statedPID) + "/" + std::string(statedBinary);
    if (const auto known = lookups.matches.find(key); known != lookups.matches.end()) {
        // The process may have ended and its id gone to another since the match was stored, so it
        // must pass the full test again.
        if (isSandboxedAs(lookUp(known->second, memo), statedPID, statedBinary))
            return known->second;
        lookups.matches.erase(known);
    }
    if (!memo.readAll) {
        // Set before the look, so later clients in this listing share its result even if it was
        // cut short. Setting usedThisListing keeps the next startListing from discarding what was
        // learned.
        memo.readAll = true;
        lookups.usedThisListing = true;
        lookAtNewProcesses(memo, lookups);
    }
    std::optional<std::int32_t> found;
    std::vector<std::int32_t> gone;
    bool several = false;
    for (const auto& [pid, inner] : lookups.sandboxed) {
        if (inner != statedPID)
            continue;
        const std::optional<Entry>& entry = lookUp(pid, memo);
        if (!entry) {
            gone.push_back(pid); // its id is read again when it is handed out again
            continue;
        }
        if (!isSandboxedAs(entry, statedPID, statedBinary))
            continue;
        // Evaluated before found is assigned: the first match leaves several false, a second one
        // sets it.
        several = several || found.has_value();
        found = pid;
    }
    // Erased only now, because removing the current element inside the loop would invalidate its
    // iterator.
    for (const std::int32_t pid : gone)
        lookups.sandboxed.erase(pid);
    if (several) {
        log.info("A sandboxed client's process id matches several processes; none is taken");
        return std::nullopt;
    }
    if (found) {
        // Bounds the map's growth. Losing the matches costs only a new search of the sandboxed
        // processes.
        if (lookups.matches.size() >= 256)
            lookups.matches.clear();
        lookups.matches[key] = *found;
    }
    return found;
}

std::optional<std::int32_t> ProcessTable::verifiedPID(std::string_view statedPID, std::string_view statedBinary,
                                                      Memo* memo, SandboxLookups* lookups) const
{
    const std::optional<std::int32_t> pid = parsePID(statedPID);
    if (!pid || statedBinary.empty())
        return std::nullopt;
    Memo localMemo;
    Memo& seen = memo ? *memo : localMemo;
    const std::optional<Entry>& entry = lookUp(*pid, seen);
    if (entry && namesExecutable(*entry, statedBinary))
        return pid;
    // When the caller passes neither a memo nor lookups, those used here start empty and vanish on
    // return, so each such call goes through the whole process directory.
    return sandboxedPID(*pid, statedBinary, seen, lookups ? *lookups : seen.lookups);
}

std::vector<ProcessIdentity> ProcessTable::lineage(std::int32_t pid, Memo* memo) const
{
    Memo local;
    Memo& seen = memo ? *memo : local;
    std::vector<ProcessIdentity> chain;
    // The length cap also ends a cycle of parents, which could appear when ids are reused between
    // reads.
    while (pid > 1 && chain.size() < maxLineage) {
        const std::optional<Entry>& entry = lookUp(pid, seen);
        if (!entry)
            break;
        // Copied, since the chain outlives the local memo that holds the entry.
        chain.push_back(entry->identity);
        if (entry->parent == pid)
            break;
        pid = entry->parent;
    }
    return chain;
}

} // namespace pellomar
