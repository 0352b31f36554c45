// The .env file: parsed and applied to the environment before the settings
// are read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace conf {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file. The variables come in file order, one entry
// per name (a later statement replaces the value of an earlier one in place).
base::Result<EnvVars> ParseDotEnv(std::string_view text);

// Loads the file: a missing or unreadable file does nothing and returns an
// error; a malformed file applies nothing and returns the parse error;
// otherwise each variable is set unless the environment already has it (even
// empty).
base::Error LoadDotEnv(const std::string& path = ".env");

}  // namespace conf
