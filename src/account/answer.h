// Reading the JSON answers of the account's services: a body that is not a
// JSON object reads as an empty one, a field of another type as missing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "account/http.h"

namespace account {

inline nlohmann::json ParseAnswer(const Response& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

inline std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace account
