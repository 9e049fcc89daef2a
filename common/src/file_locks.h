#pragma once
// One mutex per target file, so saves of the same file inside this process run one at a time.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace common::detail {

inline std::shared_ptr<std::mutex> lock_for_file(const std::filesystem::path& target) {
  static auto* guard = new std::mutex();
  static auto* locks = new std::map<std::filesystem::path, std::weak_ptr<std::mutex>>();
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[target];
  auto existing = slot.lock();
  if (!existing) {
    existing = std::make_shared<std::mutex>();
    slot = existing;
  }
  // Drop slots nobody holds any more, so the table does not grow with every file ever saved.
  for (auto it = locks->begin(); it != locks->end();) {
    it = it->second.expired() ? locks->erase(it) : std::next(it);
  }
  return existing;
}

// Follows symbolic links (at most 40) so the file they point at is replaced, not the link.
inline std::filesystem::path resolve_links(std::filesystem::path file) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(file, ec); ++hops) {
    auto target = std::filesystem::read_symlink(file, ec);
    if (ec) break;
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return std::filesystem::absolute(file, ec).lexically_normal();
}

// Whether a file name (no folder) is one `write_file_atomically` gives its temporary files on
// this system.
bool is_temporary_name(const std::filesystem::path& name);

}  // namespace common::detail
