// A bound on JSON nesting, checked before a document is parsed: a recursive
// parser given thousands of brackets would otherwise run out of stack.
#pragma once

#include <string_view>

namespace text {

// True when arrays and objects in `json` nest more than `maxDepth` deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool JSONNestedDeeperThan(std::string_view json, int maxDepth);

}  // namespace text
