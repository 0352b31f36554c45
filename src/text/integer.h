// Integers written with an optional base prefix and `_` between digits.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace text {

inline constexpr base::Kind kInvalidSyntax{"invalid syntax"};
inline constexpr base::Kind kOutOfRange{"value out of range"};

// Reads s, which holds no sign: 0x/0X hexadecimal, 0b/0B binary, 0o/0O or a
// bare leading 0 octal, else decimal. A `_` may stand between two digits and
// right after a prefix, never at the end. A value above `max` fails with
// kOutOfRange ("value out of range"), but only when the whole text is
// well-formed; anything else fails with kInvalidSyntax ("invalid syntax").
base::Result<uint64_t> ParsePrefixedUnsigned(std::string_view s, uint64_t max);

}  // namespace text
