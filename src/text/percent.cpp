#include "text/percent.h"

#include "text/quote.h"

namespace text {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> PercentDecode(std::string_view s, const PercentOptions& options) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (s[i] == '%') {
      len = 3;
      if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return base::Error("invalid URL escape " + Quote(s.substr(i, 3)), &kInvalidEscape);
      }
    }
    std::string_view piece = s.substr(i, len);
    if (options.check) {
      if (base::Error e = options.check(piece); !e.ok()) return e;
    }
    if (len == 3) {
      out.push_back(static_cast<char>(hexValue(piece[1]) << 4 | hexValue(piece[2])));
    } else {
      out.push_back(options.plusIsBlank && piece[0] == '+' ? ' ' : piece[0]);
    }
    i += len;
  }
  return out;
}

}  // namespace text
