// Decoding of %XX escapes, as in URLs and query strings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace text {

// A % not followed by two hexadecimal digits. The error text is
// `invalid URL escape "%zz"`: the % and at most two bytes after it, quoted.
inline constexpr base::Kind kInvalidEscape{"invalid URL escape"};

struct PercentOptions {
  // Query-string form: '+' stands for a blank.
  bool plusIsBlank = false;
  // Called, left to right, for each well-formed escape (its three bytes) and
  // each other byte (alone) before anything is decoded; a failure it returns
  // ends the decoding with that failure. Lets a caller refuse what its own
  // grammar does not allow in the same pass that finds bad escapes.
  base::Error (*check)(std::string_view piece) = nullptr;
};

base::Result<std::string> PercentDecode(std::string_view s, const PercentOptions& options = {});

}  // namespace text
