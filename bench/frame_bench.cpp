// Unpacking a stream of compressed and enciphered frames the way a session
// reads after login (deciphering reader, read buffer, UnPack), next to the
// two costs it cannot avoid on the same bytes: zlib inflate alone and CFB8
// deciphering alone.
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/cfb8/cfb8.h"
#include "net/conn.h"
#include "net/packet/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreshold = 256;

// A join burst look-alike: frames of 40 B to 24 KiB, partly repetitive
// (chunk sections, NBT) and partly random, so they compress about 3:1.
struct Stream {
  Bytes plain;             // the frames as packed
  Bytes wire;              // the same, enciphered
  std::vector<size_t> ends;  // frame boundaries in plain
  Bytes key;
  int frames = 0;
};

const Stream& stream() {
  static const Stream s = [] {
    Stream st;
    std::mt19937 rng(7);
    st.key.resize(16);
    for (auto& b : st.key) b = static_cast<uint8_t>(rng());
    class Collect : public net::packet::Sink {
     public:
      explicit Collect(Bytes& out) : out_(out) {}
      net::packet::IOResult Write(std::span<const uint8_t> p) override {
        out_.insert(out_.end(), p.begin(), p.end());
        return {static_cast<int64_t>(p.size()), {}};
      }
      Bytes& out_;
    } sink(st.plain);
    while (st.plain.size() < (8u << 20)) {
      net::packet::Packet p;
      p.ID = static_cast<int32_t>(rng() % 0x70);
      const size_t n = 40 + rng() % (24 * 1024);
      p.Data.resize(n);
      for (size_t i = 0; i < n; i++) p.Data[i] = static_cast<uint8_t>(i % 3 == 0 ? rng() : (i / 64) & 0xff);
      p.Pack(sink, kThreshold);
      st.ends.push_back(st.plain.size());
      st.frames++;
    }
    st.wire = st.plain;
    auto block = net::cfb8::NewCipher(st.key);
    auto enc = net::cfb8::NewCFB8Encrypt(*block, st.key);
    enc.XORKeyStream(st.wire, st.wire);
    return st;
  }();
  return s;
}

// The wire bytes as a socket would deliver them.
class MemStream final : public net::Stream {
 public:
  explicit MemStream(const Bytes& b) : b_(b) {}
  net::packet::IOResult Read(std::span<uint8_t> dst) override {
    if (pos_ == b_.size()) return {0, base::eof()};
    const size_t n = std::min(dst.size(), b_.size() - pos_);
    std::memcpy(dst.data(), b_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }
  net::packet::IOResult Write(std::span<const uint8_t> p) override { return {static_cast<int64_t>(p.size()), {}}; }
  base::Error Close() override { return {}; }

 private:
  const Bytes& b_;
  size_t pos_ = 0;
};

void BM_UnpackCompressedEnciphered(benchmark::State& state) {
  const Stream& st = stream();
  auto block = net::cfb8::NewCipher(st.key);
  net::packet::Packet p;
  for (auto _ : state) {
    auto conn = net::WrapConn(std::make_unique<MemStream>(st.wire));
    conn->SetCipher(net::cfb8::NewCFB8Encrypt(*block, st.key), net::cfb8::NewCFB8Decrypt(*block, st.key));
    conn->SetThreshold(kThreshold);
    conn->BufferReads();
    for (int i = 0; i < st.frames; i++) {
      if (!conn->ReadPacket(p).ok()) state.SkipWithError("unpack failed");
    }
    benchmark::DoNotOptimize(p.Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.wire.size()));
}

// The zlib streams of the compressed frames, inflated with one reused stream.
void BM_InflateAlone(benchmark::State& state) {
  const Stream& st = stream();
  struct Body {
    const uint8_t* p;
    size_t n;
    size_t out;
  };
  std::vector<Body> bodies;
  size_t from = 0;
  for (size_t end : st.ends) {
    net::packet::Reader r(std::span<const uint8_t>(st.plain.data() + from, end - from));
    net::packet::VarInt len, dataLen;
    len.ReadFrom(r);
    dataLen.ReadFrom(r);
    if (dataLen.V != 0) bodies.push_back({r.Current(), r.Remaining(), static_cast<size_t>(dataLen.V)});
    from = end;
  }
  z_stream z{};
  inflateInit(&z);
  Bytes out(net::packet::kMaxPacketSize);
  for (auto _ : state) {
    for (const Body& b : bodies) {
      inflateReset(&z);
      z.next_in = const_cast<Bytef*>(b.p);
      z.avail_in = static_cast<uInt>(b.n);
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(b.out);
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.wire.size()));
}

void BM_DecipherAlone(benchmark::State& state) {
  const Stream& st = stream();
  auto block = net::cfb8::NewCipher(st.key);
  Bytes buf(st.wire.size());
  for (auto _ : state) {
    auto dec = net::cfb8::NewCFB8Decrypt(*block, st.key);
    dec.XORKeyStream(buf.data(), st.wire.data(), st.wire.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.wire.size()));
}

BENCHMARK(BM_UnpackCompressedEnciphered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecipherAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
