/*
 * Removes from one folder, without entering subfolders, the regular files named like the
 * temporaries of an atomic save, and counts them.
 */
#include "common/atomic_file.h"

#include "file_locks.h"

namespace common {

std::size_t remove_leftover_temporaries(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from `ec`, which ends the loop, so one unreadable entry does not stop the rest.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!detail::is_temporary_name(it->path().filename())) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

}  // namespace common
