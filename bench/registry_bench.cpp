// Decoding the registry codec of a captured 1.20.1 Login packet: strictly
// into NetworkCodec (what the client does at every join), into the generic
// tree, and stepping over it as a raw capture. bench/nbt_prismarine.js parses
// the same bytes with prismarine-nbt for comparison.
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "nbt/nbt.h"
#include "registry/registry.h"

namespace {

// The codec's bytes: the Login packet minus its id and the fields before the
// codec (entity id, hardcore, game mode, previous game mode, world names).
const std::vector<uint8_t>& codecBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream f(CG_SOURCE_DIR
                    "/tests/e2e/node_modules/minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server/login/1.raw",
                    std::ios::binary);
    std::vector<uint8_t> raw{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    size_t p = 0;
    auto varint = [&] {
      uint32_t v = 0;
      for (int shift = 0; shift <= 28 && p < raw.size(); shift += 7) {
        uint8_t b = raw[p++];
        v |= uint32_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      return v;
    };
    varint();
    p += 7;
    for (uint32_t n = varint(); n > 0; n--) p += varint();
    if (p > raw.size()) p = raw.size();
    return std::vector<uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(p), raw.end());
  }();
  return bytes;
}

void BM_CodecIntoNetworkCodec(benchmark::State& state) {
  const auto& in = codecBytes();
  size_t used = 0;
  for (auto _ : state) {
    registry::NetworkCodec codec;
    base::Error e = nbt::Unmarshal(in, codec, &used, true);
    if (!e.ok()) state.SkipWithError(e.text().c_str());
    benchmark::DoNotOptimize(codec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * used));
}
BENCHMARK(BM_CodecIntoNetworkCodec);

void BM_CodecIntoGenericTree(benchmark::State& state) {
  const auto& in = codecBytes();
  size_t used = 0;
  for (auto _ : state) {
    nbt::Value v;
    base::Error e = nbt::Unmarshal(in, v, &used);
    if (!e.ok()) state.SkipWithError(e.text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * used));
}
BENCHMARK(BM_CodecIntoGenericTree);

void BM_CodecRawCapture(benchmark::State& state) {
  const auto& in = codecBytes();
  size_t used = 0;
  for (auto _ : state) {
    nbt::RawMessage raw;
    base::Error e = nbt::Unmarshal(in, raw, &used);
    if (!e.ok()) state.SkipWithError(e.text().c_str());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * used));
}
BENCHMARK(BM_CodecRawCapture);

void BM_CodecEncodeNetworkCodec(benchmark::State& state) {
  registry::NetworkCodec codec;
  if (!nbt::Unmarshal(codecBytes(), codec, nullptr, true).ok()) state.SkipWithError("decode failed");
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    base::Error e = nbt::Marshal(out, codec);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CodecEncodeNetworkCodec);

}  // namespace

BENCHMARK_MAIN();
