/*
 * Keeps one JSON object in a single file under the application directory. Loading answers an empty
 * object for a missing, oversized or malformed file, so callers test for emptiness. Saving and
 * clearing swallow exceptions, so failures go unreported.
 */
#include "shared_note/draft.h"

#include <fstream>
#include <iterator>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"

namespace shared_note {

std::filesystem::path _draft_path(const std::filesystem::path& app_dir) { return app_dir / DRAFT_NAME; }

common::Json load_draft(const std::filesystem::path& app_dir) {
  try {
    auto file = _draft_path(app_dir);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return common::Json::object();
    // On failure file_size returns the largest uintmax_t value, so the size test already rejects
    // it and ec confirms.
    if (std::filesystem::file_size(file, ec) > common::kMaxJsonFileBytes || ec) return common::Json::object();
    std::ifstream in(file, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Stream buffer iterators leave the stream's state flags alone, so this catches a file that
    // did not open.
    if (!in.good() && !in.eof()) return common::Json::object();
    // A byte-order mark is not JSON; the parser would skip it, the draft's own writer never
    // writes one.
    if (content.starts_with("\xEF\xBB\xBF")) return common::Json::object();
    auto parsed = common::try_parse_json(content);
    if (!parsed || !parsed->is_object()) return common::Json::object();
    return std::move(*parsed);
  } catch (...) {
    return common::Json::object();
  }
}

void save_draft(const std::filesystem::path& app_dir, const common::Json& data) noexcept {
  try {
    std::filesystem::create_directories(app_dir);
    common::write_file_atomically(_draft_path(app_dir), common::dump_pretty(data));
  } catch (...) {
    // The previous draft stays as it was.
  }
}

void clear_draft(const std::filesystem::path& app_dir) noexcept {
  try {
    auto file = _draft_path(app_dir);
    std::error_code ec;
    // Only a regular file is removed; the error_code overloads report failure without throwing.
    if (std::filesystem::is_regular_file(file, ec)) std::filesystem::remove(file, ec);
  } catch (...) {
  }
}

}  // namespace shared_note
