// VarInt encoding and decoding, the most frequent operation of the packet
// layer: every frame length, packet identifier and most counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "net/packet/packet.h"

using namespace net::packet;

namespace {

// Values of every encoded length: 1, 2, 3 and 5 bytes, as packets carry them
// (mostly small identifiers and counts, some large and negative numbers).
std::vector<int32_t> values(int maxLen) {
  std::mt19937 rng(1);
  std::vector<int32_t> v(4096);
  for (auto& x : v) {
    switch (rng() % maxLen) {
      case 0: x = static_cast<int32_t>(rng() % 128); break;
      case 1: x = static_cast<int32_t>(128 + rng() % 16000); break;
      case 2: x = static_cast<int32_t>(16384 + rng() % 2000000); break;
      default: x = -static_cast<int32_t>(rng() % 1000000) - 1; break;
    }
  }
  return v;
}

std::vector<uint8_t> encoded(const std::vector<int32_t>& v) {
  Builder w;
  for (int32_t x : v) w.WriteField(VarInt(x));
  return std::vector<uint8_t>(w.Bytes().begin(), w.Bytes().end());
}

void BM_VarIntWriteTo(benchmark::State& state) {
  auto v = values(static_cast<int>(state.range(0)));
  Builder w;
  w.Buffer().reserve(v.size() * 5);
  for (auto _ : state) {
    w.Reset();
    for (int32_t x : v) benchmark::DoNotOptimize(VarInt(x).WriteTo(w));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

void BM_VarIntWriteToBytes(benchmark::State& state) {
  auto v = values(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buf(v.size() * 5);
  for (auto _ : state) {
    size_t off = 0;
    for (int32_t x : v) off += VarInt(x).WriteToBytes(std::span<uint8_t>(buf.data() + off, 5));
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(off);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

void BM_VarIntReadFrom(benchmark::State& state) {
  auto v = values(static_cast<int>(state.range(0)));
  auto bytes = encoded(v);
  for (auto _ : state) {
    Reader r(bytes);
    VarInt x;
    int64_t sum = 0;
    while (r.Remaining() > 0) {
      x.ReadFrom(r);
      sum += x.V;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// Through the one-byte-source path the framing code uses on a socket.
void BM_VarIntReadFromSource(benchmark::State& state) {
  auto v = values(static_cast<int>(state.range(0)));
  auto bytes = encoded(v);
  for (auto _ : state) {
    Reader r(bytes);
    VarInt x;
    int64_t sum = 0;
    while (r.Remaining() > 0) {
      x.ReadFromSource(r);
      sum += x.V;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

// A whole small packet: identifier-like counts inside a Scan.
void BM_ScanVarInts(benchmark::State& state) {
  Packet p = Marshal(0, VarInt(1), VarInt(300), VarInt(70000), VarInt(-1), String("hello"));
  for (auto _ : state) {
    VarInt a, b, c, d;
    String s;
    benchmark::DoNotOptimize(p.Scan(a, b, c, d, s));
  }
}

}  // namespace

BENCHMARK(BM_VarIntWriteTo)->Arg(1)->Arg(4);
BENCHMARK(BM_VarIntWriteToBytes)->Arg(1)->Arg(4);
BENCHMARK(BM_VarIntReadFrom)->Arg(1)->Arg(4);
BENCHMARK(BM_VarIntReadFromSource)->Arg(1)->Arg(4);
BENCHMARK(BM_ScanVarInts);

BENCHMARK_MAIN();
