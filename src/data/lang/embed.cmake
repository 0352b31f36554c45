# cmake -DIN=file -DOUT=file.cpp -P embed.cmake: writes the bytes of IN as the
# array data::lang::en_us::detail::kJSON (with a trailing NUL that kJSONSize
# does not count).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from data/lang/en_us.json by src/data/lang/embed.cmake.
#include <cstddef>
namespace data::lang::en_us::detail {
extern const unsigned char kJSON[] = {
${bytes}0x00};
extern const std::size_t kJSONSize = ${size};
}  // namespace data::lang::en_us::detail
")
file(RENAME ${OUT}.tmp ${OUT})
