#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    struct Memo {
        std::unordered_map<std::int32_t, std::optional<Entry>> entries;
        bool readAll = false; // every process in the table has been read into `entries`
        // A look through every process stops here; what it did not reach is not found.
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    };
    // At most this many processes are read when a stated id has to be looked for among them.
    static constexpr std::size_t maxProcesses = 32'768;
    // Sandboxed processes found before, by stated id and executable: checked again first, so that a sandboxed
    // client costs one read of its own process per listing, not a read of every process. Kept by the caller
    // from one listing to the next.
    using SandboxMatches = std::unordered_map<std::string, std::int32_t>;

    explicit ProcessTable(std::filesystem::path root = "/proc");

    // A process id as clients write it: plain decimal digits without sign, space or leading zero, 1 to 2^31-1.
    static std::optional<std::int32_t> parsePID(std::string_view text);

    // A process id that a client states about itself, kept only when /proc confirms it: a live process of
    // this user whose executable has the stated base name. A client in a sandbox of its own (Flatpak) states
    // its id inside its pid namespace: when the id is not confirmed as it stands, the one process of this user
    // whose innermost id is the stated one and whose executable has the stated name is taken; none when no
    // process or several match.
    std::optional<std::int32_t> verifiedPID(std::string_view statedPID, std::string_view statedBinary,
                                            Memo* memo = nullptr, SandboxMatches* matches = nullptr) const;

    // The process, then its parents while they belong to this user, stopping below pid 2 and after
    // maxLineage entries. Empty when the process itself cannot be read or is another user's.
    std::vector<ProcessIdentity> lineage(std::int32_t pid, Memo* memo = nullptr) const;

private:
    // Nothing when the process cannot be read or belongs to another user.
    std::optional<Entry> read(std::int32_t pid) const;
    const std::optional<Entry>& lookUp(std::int32_t pid, Memo& memo) const;
    std::optional<std::int32_t> sandboxedPID(std::int32_t statedPID, std::string_view statedBinary, Memo& memo,
                                             SandboxMatches* matches) const;

    std::filesystem::path root_;
};

} // namespace pellomar
