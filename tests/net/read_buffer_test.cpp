// The game connection's read-ahead: what it pauses for, and that the bytes
// come out as they went in.
#include "net/read_buffer.h"

#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = net::ReadBuffer::Clock;

// One read of the source below: how many bytes it hands out (0: the end of
// the stream) and how long it takes on the fake clock.
struct Chunk {
  size_t bytes;
  std::chrono::microseconds takes;
};

// Hands out consecutive byte values in the scripted chunks and notes, for
// each read, whether the buffer paused just before it, and checks that the
// buffer's owner heard of each read first.
struct Script : net::packet::Source {
  std::deque<Chunk> chunks;
  Clock::time_point now{};
  uint8_t next = 0;
  bool pausedSinceLastRead = false;
  bool announced = false;
  std::vector<bool> pausedBefore;

  net::ReadBuffer::Hooks hooks() {
    return {.beforeRead = [this] { announced = true; },
            .now = [this] { return now; },
            .pause = [this](std::chrono::nanoseconds d) {
              EXPECT_EQ(d, net::ReadBuffer::kGather);
              pausedSinceLastRead = true;
              now += d;
            }};
  }

  net::packet::IOResult Read(std::span<uint8_t> dst) override {
    EXPECT_TRUE(announced) << "read " << pausedBefore.size() << " was not announced";
    announced = false;
    pausedBefore.push_back(pausedSinceLastRead);
    pausedSinceLastRead = false;
    if (chunks.empty()) return {0, base::eof()};
    Chunk c = chunks.front();
    chunks.pop_front();
    now += c.takes;
    if (c.bytes == 0) return {0, base::eof()};
    size_t n = std::min(c.bytes, dst.size());
    for (size_t i = 0; i < n; ++i) dst[i] = next++;
    return {static_cast<int64_t>(n), {}};
  }
};

// Reads byte by byte until the end of the stream; checks the bytes' order.
size_t drain(net::ReadBuffer& buf) {
  size_t n = 0;
  uint8_t b;
  while (buf.ReadByte(b).ok()) {
    EXPECT_EQ(b, static_cast<uint8_t>(n)) << "byte " << n;
    ++n;
  }
  return n;
}

TEST(ReadBuffer, PausesOnlyAfterAReadThatCameAtOnceWithLittle) {
  constexpr size_t kFull = net::ReadBuffer::kSize;
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<bool> pausedBefore;  // one per read, the final end included
  };
  const Case cases[] = {
      {"a trickle is gathered", {{40, 10us}, {40, 5us}, {400, 0us}, {0, 0us}}, {false, true, true, true}},
      {"a read that waited: the stream is quiet", {{40, 2000us}, {40, 1000us}, {40, 10us}, {0, 0us}},
       {false, false, false, true}},
      {"a full buffer: more is waiting", {{kFull, 0us}, {kFull, 0us}, {10, 0us}, {0, 0us}}, {false, false, false, true}},
      {"after the end of the stream nothing waits", {{0, 0us}}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.chunks.assign(c.chunks.begin(), c.chunks.end());
    net::ReadBuffer buf(&s, s.hooks());
    size_t want = 0;
    for (const Chunk& ch : c.chunks) want += ch.bytes;
    EXPECT_EQ(drain(buf), want);
    EXPECT_EQ(s.pausedBefore, c.pausedBefore);
  }
}

TEST(ReadBuffer, ReadsSpanRefillsAndLargeReadsSkipTheBuffer) {
  Script s;
  s.chunks = {{100, 0us}, {100, 0us}, {net::ReadBuffer::kSize, 0us}};
  net::ReadBuffer buf(&s, s.hooks());
  std::vector<uint8_t> got(150);
  // A read takes what the buffer has; the next refills it.
  net::packet::IOResult r = buf.Read(got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 100);
  r = buf.Read(std::span(got).subspan(100));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 50);
  std::vector<uint8_t> want(150);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  // 50 bytes are still buffered and come first.
  std::vector<uint8_t> rest(net::ReadBuffer::kSize);
  r = buf.Read(rest);
  EXPECT_EQ(r.n, 50);
  EXPECT_EQ(rest[0], 150);
  // An empty buffer hands a read of its size or more straight to the source.
  r = buf.Read(rest);
  EXPECT_EQ(r.n, static_cast<int64_t>(net::ReadBuffer::kSize));
  EXPECT_EQ(rest[0], 200);
  EXPECT_EQ(buf.Read(rest).err.text(), "EOF");
}

// A source that breaks its promise: after its bytes it hands out nothing and
// reports no error. Whatever reads from it must see the end there rather than
// bytes that never came.
struct GivesNothing : net::packet::Source {
  size_t left;
  explicit GivesNothing(size_t n) : left(n) {}
  net::packet::IOResult Read(std::span<uint8_t> dst) override {
    const size_t n = std::min(left, dst.size());
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(i);
    left -= n;
    return {static_cast<int64_t>(n), {}};
  }
};

TEST(ReadBuffer, ASourceThatGivesNothingHasEnded) {
  GivesNothing s(3);
  net::ReadBuffer buf(&s);
  EXPECT_EQ(drain(buf), 3u);
  std::vector<uint8_t> dst(16);
  net::packet::IOResult r = buf.Read(dst);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.is(base::kEOF)) << r.err.text();

  // The default byte read of a source, under every VarInt read from a stream.
  GivesNothing empty(0);
  net::packet::VarInt v = 7;
  r = v.ReadFromSource(empty);
  EXPECT_TRUE(r.err.is(base::kEOF)) << (r.ok() ? "read a VarInt of " + std::to_string(v.V) : r.err.text());
  EXPECT_EQ(v.V, 7);
}

}  // namespace
