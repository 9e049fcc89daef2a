#pragma once
// Replacing a file in one step: the new content goes to a temporary file beside it, is flushed
// to disk, and then renamed over the old file, so readers see the old or the new file, whole.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace common {

// Throws std::system_error when the file cannot be written; the old file is then unchanged.
void write_file_atomically(const std::filesystem::path& file, std::string_view content);

// Removes the temporary files that writes into `dir` left behind when their process was killed
// before the rename: only files named as this helper names them, only directly in `dir`. Call
// it only while no other process can be writing there. Gives how many were removed; files that
// cannot be removed are left.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace common
