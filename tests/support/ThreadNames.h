// What `top -H`, debuggers and sanitizer reports show of this process's threads.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace pellomar {

inline std::multiset<std::string> threadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.insert(name);
    }
    return names;
}

} // namespace pellomar
