#pragma once

// Reading a sound file for the developer tools: any format FFmpeg decodes (WAV usually), converted to what the
// captures deliver, 24 kHz planar float stereo.

#include <filesystem>
#include <vector>

namespace pellomar::tools {

inline constexpr int captureRate = 24'000;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Decodes the file's first audio stream; throws std::runtime_error when it cannot.
Stereo readWav(const std::filesystem::path& path);

} // namespace pellomar::tools
