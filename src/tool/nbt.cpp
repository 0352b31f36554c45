// craftgram-tool nbt FILE: the stringified form of an uncompressed NBT file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "nbt/nbt.h"
#include "tool/commands.h"

namespace tool {

int nbtCommand(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: craftgram-tool nbt FILE\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "nbt: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  nbt::RawMessage raw;
  if (auto e = nbt::Unmarshal(data, raw); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  std::string text;
  nbt::Decoder d(raw.Data);
  if (auto e = nbt::StringifiedMessage(d, raw.Type, text); !e.ok()) {
    std::fprintf(stderr, "nbt: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace tool
