#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellomar {

// A process as /proc shows it.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::string executable;               // base name of the running executable; empty when it cannot be read
    std::optional<std::string> flatpakID; // the sandbox's application id, for a Flatpak process

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// One process with audio streams on the sound server.
struct AudioProcess {
    std::int32_t pid = 0;
    bool capturingInput = false;          // a stream of it records from an input device (not a monitor), uncorked
    std::vector<ProcessIdentity> lineage; // the process itself, then its parents, nearest first

    friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

// The processes that use audio: those recording and those playing.
class AudioProcessList {
public:
    virtual ~AudioProcessList() = default;

    // One listing, each process once; nothing when the sound server could not be asked (the next call
    // tries afresh). Blocks for a bounded time.
    virtual std::optional<std::vector<AudioProcess>> processes() = 0;
};

// Reads of /proc (or a tree shaped like it) about this user's processes.
class ProcessTable {
public:
    static constexpr std::size_t maxLineage = 32;

    // What one look at a process found; kept in a Memo so that one listing reads each process once.
    struct Entry {
        ProcessIdentity identity;
        std::int32_t parent = 0;
        bool deleted = false;        // its executable was replaced or removed since it started
        std::int32_t innermostPID = 0; // its id in its own pid namespace (a sandbox's), as NSpid's last field
    };
    // At most this many processes are read when a stated id has to be looked for among them.
    static constexpr std::size_t maxProcesses = 32'768;
    // More process ids than this handed out since the last look: every process is looked at again instead.
    static constexpr std::size_t maxNewProcesses = 4'096;
    // The processes in pid namespaces of their own (sandboxes), kept by the caller from one listing to the next.
    // A process keeps its innermost id for life, so after one look through every process a listing reads only
    // the processes started since: the ids handed out since the last one. A client that cannot be confirmed
    // (twin sandboxes, an executable that cannot be read, another executable stated) then costs a read of the
    // few sandboxed processes that have its stated id, not of every process.
    struct SandboxLookups {
        // Found before, by stated id and executable: checked again first.
        std::unordered_map<std::string, std::int32_t> matches;
        // Every sandboxed process there was when `lastPID` was handed out: its id and its innermost id.
        std::unordered_map<std::int32_t, std::int32_t> sandboxed;
        std::optional<std::int64_t> lastPID; // nothing: the next look reads every process
        // Ids handed out that had no process yet when they were read: read once more, as a process is given
        // its id a moment before it shows in /proc.
        std::vector<std::int32_t> unseen;
        bool usedThisListing = false;

        // Called as each listing starts: what the listing before did not bring up to date is forgotten, so that
        // a process read long ago is never taken for another that has since been given its id.
        void startListing();
    };

    struct Memo {
        std::unordered_map<std::int32_t, std::optional<Entry>> entries;
        bool readAll = false; // the sandboxed processes have been brought up to date in this listing
        // A look through every process stops here; what it did not reach is not found.
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        std::size_t processReads = 0; // statuses of processes this listing read
        SandboxLookups lookups;       // for callers that keep none from one listing to the next
    };

    explicit ProcessTable(std::filesystem::path root = "/proc");

    // A process id as clients write it: plain decimal digits without sign, space or leading zero, 1 to 2^31-1.
    static std::optional<std::int32_t> parsePID(std::string_view text);

    // A process id that a client states about itself, kept only when /proc confirms it: a live process of
    // this user whose executable has the stated base name. A client in a sandbox of its own (Flatpak) states
    // its id inside its pid namespace: when the id is not confirmed as it stands, the one process of this user
    // whose innermost id is the stated one and whose executable has the stated name is taken; none when no
    // process or several match.
    std::optional<std::int32_t> verifiedPID(std::string_view statedPID, std::string_view statedBinary,
                                            Memo* memo = nullptr, SandboxLookups* lookups = nullptr) const;

    // The process, then its parents while they belong to this user, stopping below pid 2 and after
    // maxLineage entries. Empty when the process itself cannot be read or is another user's.
    std::vector<ProcessIdentity> lineage(std::int32_t pid, Memo* memo = nullptr) const;

private:
    // Nothing when the process cannot be read or belongs to another user. Counts a status it reads in `reads`.
    std::optional<Entry> read(std::int32_t pid, std::size_t& reads) const;
    const std::optional<Entry>& lookUp(std::int32_t pid, Memo& memo) const;
    // What the status of a process in this table's pid namespace says: nothing when it has none (gone, not
    // started yet) or is a thread; else its innermost id when it is in a pid namespace of its own, or 0.
    std::optional<std::int32_t> sandboxIdentity(std::int32_t pid, Memo& memo) const;
    // The last process id handed out and the largest there can be, when this table numbers processes as this
    // process sees them.
    std::optional<std::pair<std::int64_t, std::int64_t>> pidCursor() const;
    void lookThroughEveryProcess(Memo& memo, SandboxLookups& lookups) const;
    void lookAtNewProcesses(Memo& memo, SandboxLookups& lookups) const;
    std::optional<std::int32_t> sandboxedPID(std::int32_t statedPID, std::string_view statedBinary, Memo& memo,
                                             SandboxLookups& lookups) const;

    std::filesystem::path root_;
};

} // namespace pellomar
