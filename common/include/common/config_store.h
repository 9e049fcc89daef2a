#pragma once
// The host's configuration: a mapping from text keys to JSON values, read and written by the UI
// thread and background threads alike. Every access goes through one mutex; readers get copies.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/lenient.h"

namespace common {

class ConfigStore {
 public:
  ConfigStore() = default;
  // A value that is not a mapping gives an empty configuration.
  explicit ConfigStore(Json initial);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A copy of the value under `key`; null when missing.
  Json get(std::string_view key) const;
  void set(std::string_view key, Json value);

  // A copy of the whole configuration.
  Json snapshot() const;
  // Replaces the whole configuration; a value that is not a mapping gives an empty one.
  void replace(Json value);

  // Runs `edit` on the configuration under the lock, so a read-modify-write is one step.
  // `edit` must not call back into this store.
  void update(const std::function<void(Json&)>& edit);

 private:
  mutable std::mutex mutex_;
  Json data_ = Json::object();
};

}  // namespace common
