/*
 * Holds one JSON object in memory behind a mutex and hands out values, not references into it. A
 * value that is not an object becomes an empty one on construction, `replace` and `update`.
 */
#include "common/config_store.h"

#include <utility>

namespace common {
namespace {
Json as_mapping(Json value) { return value.is_object() ? std::move(value) : Json::object(); }
}  // namespace

ConfigStore::ConfigStore(Json initial) : data_(as_mapping(std::move(initial))) {}

Json ConfigStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return member(data_, key);
}

void ConfigStore::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  data_[std::string(key)] = std::move(value);
}

Json ConfigStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void ConfigStore::replace(Json value) {
  // Converted before locking, so the lock covers only the move.
  Json mapping = as_mapping(std::move(value));
  std::lock_guard lock(mutex_);
  data_ = std::move(mapping);
}

void ConfigStore::update(const std::function<void(Json&)>& edit) {
  std::lock_guard lock(mutex_);
  // Edits in place under the lock, so other callers wait until `edit` returns.
  edit(data_);
  if (!data_.is_object()) data_ = Json::object();
}

}  // namespace common
