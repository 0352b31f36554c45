// Quoting of texts for error messages and log values: the one place that
// decides how an arbitrary byte string is shown between quotes.
#pragma once

#include <string>
#include <string_view>

namespace text {

// s between `delim` quotes (a double or a single quote). Inside, the quote
// character and the backslash get a backslash; \a \b \f \n \r \t \v stand for
// their controls; other ASCII controls and DEL are \xHH; a byte that is not
// part of valid UTF-8 is \xHH; a code point that is not printable is \uHHHH
// or, past U+FFFF, \UHHHHHHHH; everything else is copied unchanged.
std::string Quote(std::string_view s, char delim = '"');
void AppendQuoted(std::string& out, std::string_view s, char delim = '"');

}  // namespace text
