#pragma once
// Reading request input: the JSON body, query parameters and typed fields. Every reader throws
// HttpError (status 400, 403 or 404 with the answer's `error` text) for input it refuses;
// the route wrapper turns it into {"ok": false, "error": ...}.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/lenient.h"

namespace push_server {

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

[[noreturn]] inline void bad_request(const std::string& why) { throw HttpError(400, "请求格式错误：" + why); }

// The whole body as one JSON object (400 otherwise).
common::Json body_object(std::string_view body);

// Field access over either a JSON object or the query parameters, so each endpoint reads its
// input one way. Texts are checked for UTF-8 and length (in characters).
class Fields {
 public:
  virtual ~Fields() = default;
  // Missing or null: no value. A number counts as its decimal text; other kinds are refused.
  virtual std::optional<std::string> raw_text(std::string_view key) const = 0;
  // Missing or null: no value. Numbers, booleans and decimal texts give a whole number.
  virtual std::optional<std::int64_t> raw_whole(std::string_view key) const = 0;
  virtual bool truth(std::string_view key) const = 0;

  std::string text(std::string_view key, std::size_t max_chars, bool required = false) const;
  // Whole number within [lo, hi]; `fallback` when missing.
  std::int64_t whole(std::string_view key, std::int64_t lo, std::int64_t hi, std::int64_t fallback) const;
};

class JsonFields : public Fields {
 public:
  explicit JsonFields(const common::Json& object) : object_(object) {}
  std::optional<std::string> raw_text(std::string_view key) const override;
  std::optional<std::int64_t> raw_whole(std::string_view key) const override;
  bool truth(std::string_view key) const override;

 private:
  const common::Json& object_;
};

// Decoded query parameters (the first value of each key counts).
class QueryFields : public Fields {
 public:
  using Params = std::multimap<std::string, std::string>;
  explicit QueryFields(const Params& params) : params_(params) {}
  std::optional<std::string> raw_text(std::string_view key) const override;
  std::optional<std::int64_t> raw_whole(std::string_view key) const override;
  bool truth(std::string_view key) const override;

 private:
  const Params& params_;
};

// Compares in time that depends only on the length of `expected`.
bool tokens_equal(std::string_view given, std::string_view expected);

// 128 random bits as 32 lower-case hex digits.
std::string random_hex_id();

// "&<>\"'" replaced by their HTML entities.
std::string html_escape(std::string_view text);

}  // namespace push_server
