// The captured 1.20.1 play Login packet and the registry codec inside it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace registry_test {

inline const std::string kLoginDir =
    CG_SOURCE_DIR "/tests/e2e/node_modules/minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server/login/";

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The offset of the codec in 1.raw: the packet id and the Login fields before
// it (entity id Int, hardcore Bool, game mode UByte, previous game mode Byte,
// world names as an array of String) are stepped over.
inline size_t codecOffset(const std::vector<uint8_t>& raw) {
  size_t p = 0;
  auto varint = [&] {
    uint32_t v = 0;
    for (int shift = 0; shift <= 28; shift += 7) {
      uint8_t b = raw.at(p++);
      v |= uint32_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  varint();  // packet id
  p += 4 + 1 + 1 + 1;
  for (uint32_t n = varint(); n > 0; n--) p += varint();
  return p;
}

}  // namespace registry_test
