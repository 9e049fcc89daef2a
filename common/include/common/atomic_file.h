#pragma once
// Replacing a file in one step: the new content goes to a temporary file beside it, is flushed
// to disk, and then renamed over the old file, so readers see the old or the new file, whole.

#include <filesystem>
#include <string_view>

namespace common {

// Throws std::system_error when the file cannot be written; the old file is then unchanged.
void write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace common
