#pragma once
// JSON reports that some tools print (rspec, go test -json, golangci-lint,
// dotnet format), read without trusting them: a value nested too deeply or
// followed by anything but white space is no JSON at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::shell::minimizer {

using Json = nlohmann::ordered_json;

// Deeper reports are refused rather than walked.
constexpr size_t kMaxJsonDepth = 128;

// One JSON value with only JSON white space around it, or nothing.
std::optional<Json> read_json(std::string_view text);

// The member `key` of an object when it is a string, else null.
const std::string* json_string(const Json& object, std::string_view key);
// The member `key` of an object when it is a non-negative integer.
std::optional<uint64_t> json_count(const Json& object, std::string_view key);
// The first of `keys` whose member is a string.
const std::string* first_json_string(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<uint64_t> first_json_count(const Json& object, std::initializer_list<std::string_view> keys);

}  // namespace vorn::shell::minimizer
