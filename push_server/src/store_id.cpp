/*
 * Reads the store's id from its file in the data directory, or makes a random one and saves it
 * there when the file is absent. An empty path skips the disk altogether. A file that exists but
 * fails the checks raises an error and is left as it is.
 */
#include "store_id.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "common/atomic_file.h"

namespace push_server {
namespace {

constexpr std::size_t kMaxIdChars = 64;

std::string new_store_id() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = rd();
    // The lowest four bits go first, so the word 0x1234abcd is appended as "dcba4321"; four words
    // give 32 characters, within kMaxIdChars.
    for (int j = 0; j < 8; ++j, word >>= 4) id += kHex[word & 0xf];
  }
  return id;
}

bool valid_id(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdChars && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

}  // namespace

std::string note_store_id(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return new_store_id();
  const auto file = data_dir / kStoreIdFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // `exists` also gives false when the lookup itself fails; without this check such a failure
    // would lead to a new id being written.
    if (ec) throw std::runtime_error(file.string() + ": " + ec.message());
    std::string id = new_store_id();
    common::write_file_atomically(file, id + "\n");
    return id;
  }
  std::ifstream in(file, std::ios::binary);
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error(file.string() + ": cannot be read");
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (!valid_id(content)) throw std::runtime_error(file.string() + ": not a store id");
  return content;
}

}  // namespace push_server
