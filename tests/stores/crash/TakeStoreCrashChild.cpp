// Writers of the take store for the crash test, killed at random points. For each line "<seed> <microseconds>"
// read from standard input it forks a writer, which creates takes, reserves and fills segments, replaces progress
// records, deletes confirmed parts, confirms and discards takes until it is killed; once the writer has started
// it lets it run that long, kills it with SIGKILL and answers "killed", or "exited <status>" when the writer
// stopped by itself (status 2: the store refused something it should have accepted). The process stays
// single-threaded, so forking it is safe, and the libraries are loaded once, not for every writer.
//
//     take_store_crash_child <root folder>

#include "stores/MinutesRecordingStore.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellomar;

namespace {

MinutesUploadProgress randomRecord(std::mt19937_64& random, std::int64_t lastPart)
{
    std::uniform_int_distribution<std::int64_t> confirmed(1, lastPart - 1);
    std::uniform_int_distribution<int> choice(0, 3);
    MinutesUploadProgress progress;
    progress.firstRecordingID = "rec-" + std::to_string(random() % 100000);
    if (choice(random) > 0)
        progress.title = std::string(static_cast<std::size_t>(random() % 200), 't');
    progress.uploadedAt = std::chrono::system_clock::now();
    progress.lastPart = lastPart;
    progress.duration = 1 + static_cast<double>(random() % 10'000) / 7;
    progress.largestPartBytes = 1 + static_cast<std::int64_t>(random() % 50'000'000);
    progress.confirmedThrough = confirmed(random);
    switch (choice(random)) {
    case 0: progress.destination = MinutesUploadProgress::Destination::awaitingNote(); break;
    case 1: progress.destination = MinutesUploadProgress::Destination::append("note_" + std::to_string(random() % 999)); break;
    case 2: progress.destination = MinutesUploadProgress::Destination::separateMinutes(random() % 2 == 0); break;
    default: progress.destination = MinutesUploadProgress::Destination::visibleFallback(); break;
    }
    if (choice(random) == 0)
        progress.postRetry = MinutesUploadProgress::PostRetry::after(std::nullopt, progress.uploadedAt);
    return progress;
}

[[noreturn]] void write(const MinutesRecordingStore& store, const std::filesystem::path& root, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const std::string audio(4096, 'a');
    try {
        for (;;) {
            const std::vector<MinutesTake> takes = store.manifests();
            const int action = static_cast<int>(random() % 100);
            if (takes.size() < 3 || action < 20) {
                const MinutesTake take({"PRJ", std::nullopt, std::nullopt}, "owner", std::chrono::system_clock::now());
                const std::filesystem::path first = store.create(take);
                if (std::FILE* file = std::fopen(first.c_str(), "wb")) {
                    std::fwrite(audio.data(), 1, audio.size(), file);
                    std::fclose(file);
                }
                continue;
            }
            const MinutesTake& take = takes[random() % takes.size()];
            const MinutesSavedTake saved = store.recover(take.id, false);
            const std::int64_t last = saved.segments.empty() ? 1 : saved.segments.back().number;
            if (action < 55) {
                // The writer rolls over to the next part and fills it.
                const std::filesystem::path next = MinutesRecordingStore::reserveSegment(last + 1, root / take.localId());
                if (std::FILE* file = std::fopen(next.c_str(), "wb")) {
                    std::fwrite(audio.data(), 1, audio.size(), file);
                    std::fclose(file);
                }
            } else if (action < 90 && last >= 2) {
                // A part was confirmed: the record first, then the audio it makes obsolete.
                const MinutesUploadProgress progress = randomRecord(random, last);
                store.writeProgress(progress, take.id);
                store.removeConfirmedParts(take.id, progress.confirmedThrough);
            } else if (takes.size() > 4) {
                if (action < 95)
                    store.confirm(take.id);
                else
                    store.discard(take.id);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "take_store_crash_child: %s\n", error.what());
        std::fflush(stderr);
        ::_exit(2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <root>\n", argv[0]);
        return 1;
    }
    const std::filesystem::path root = argv[1];
    const MinutesRecordingStore store({.root = root});
    unsigned long long seed = 0;
    long microseconds = 0;
    while (std::scanf("%llu %ld", &seed, &microseconds) == 2) {
        int ready[2];
        if (::pipe(ready) != 0)
            return 1;
        const pid_t writer = ::fork();
        if (writer < 0)
            return 1;
        if (writer == 0) {
            ::close(ready[0]);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            ::close(ready[1]);
            write(store, root, seed);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (started)
            ::usleep(static_cast<useconds_t>(microseconds));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            std::printf("killed\n");
        else
            std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::fflush(stdout);
    }
    return 0;
}
