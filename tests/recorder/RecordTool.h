#pragma once

// The recorder tool as a child of the test, for the tests that kill it or cut its disk's power under it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pellomar::recordertest {

// Starts the recorder tool with `arguments`, its lines written to `output` and its errors dropped; -1 when it
// cannot start.
inline pid_t startRecordTool(std::vector<std::string> arguments, const std::filesystem::path& output)
{
    arguments.insert(arguments.begin(), PELLOMAR_RECORD_TOOL);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

} // namespace pellomar::recordertest
