#include "text/printable.h"

#include <algorithm>
#include <iterator>

namespace text {
namespace {

struct Range {
  char32_t first, last;
};

constexpr Range kPrintable[] = {
#include "text/printable_ranges.inc"
};

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The first range whose last code point is not below cp.
  auto it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](const Range& r, char32_t c) { return r.last < c; });
  return it != std::end(kPrintable) && it->first <= cp;
}

}  // namespace text
