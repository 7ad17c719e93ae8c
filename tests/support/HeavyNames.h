#pragma once

// Project names the project rules accept that are slow to lay out: long runs without a space, letters carrying
// many combining marks.

#include <string>

namespace pellomar {

// `clusters` letters (a to z, over again), each followed by `marks` combining acute accents.
inline std::string lettersWithMarks(int clusters, int marks)
{
    std::string name;
    for (int i = 0; i < clusters; ++i) {
        name += char('a' + i % 26);
        for (int m = 0; m < marks; ++m)
            name += "\u0301";
    }
    return name;
}

} // namespace pellomar
