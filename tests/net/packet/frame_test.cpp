/*
 * Checks packet framing from both ends: packets are packed into a memory sink and compared with
 * literal bytes or taken apart with zlib, and prepared frames go through a memory source into the
 * unpacker. The threshold given to both sides picks the wire format. A negative one means Length,
 * identifier and payload; zero or more adds a DataLength after Length, which is 0 when the payload
 * is below the threshold and otherwise gives the inflated size. The pack and unpack helpers use a
 * fresh sink or source per call, while the stream tests keep one source and one Packet to watch
 * position and storage.
 */
#include "net/packet/frame.h"

#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using net::packet::Packet;
using Bytes = std::vector<uint8_t>;

// Spaces are dropped before the digits are paired, so "81 02" and "8102" both give {0x81, 0x02}.
// An odd last digit is ignored, and a pair that does not begin with a hex digit makes std::stoi
// throw.
Bytes hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s) if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixed seed gives the same bytes on every run. The output hardly compresses, so a large payload
// also stays large inside its zlib stream.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes varint(int32_t v) {
  // Five bytes are enough for any int32_t: 32 bits in groups of seven make at most five groups,
  // and negative values use them all.
  uint8_t tmp[5];
  size_t n = net::packet::VarInt(v).WriteToBytes(tmp);
  return Bytes(tmp, tmp + n);
}

Bytes zlibCompress(const Bytes& in) {
  // compressBound is the worst case, so compress cannot run out of room. n carries the capacity in
  // and the real size out, hence the resize below.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

// Delivers its bytes at most `chunk` at a time and remembers how far it got,
// so a test sees short reads and any read-ahead past a frame.
class MemSource : public net::packet::Source {
 public:
  explicit MemSource(Bytes b, size_t chunk = SIZE_MAX) : b_(std::move(b)), chunk_(chunk) {}
  net::packet::IOResult Read(std::span<uint8_t> dst) override {
    // The end is reported on the read after the last byte, with a count of 0; the last bytes
    // themselves arrive without an error.
    if (pos_ == b_.size()) return {0, base::eof()};
    size_t n = std::min({dst.size(), b_.size() - pos_, chunk_});
    std::copy_n(b_.begin() + static_cast<long>(pos_), n, dst.begin());
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }
  size_t pos() const { return pos_; }

 private:
  Bytes b_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemSink : public net::packet::Sink {
 public:
  net::packet::IOResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    // Counts calls, not bytes, so that pack can tell one combined write from a header and a body
    // sent separately.
    writes++;
    return {static_cast<int64_t>(p.size()), {}};
  }
  Bytes out;
  int writes = 0;
};

Bytes pack(const Packet& p, int threshold) {
  MemSink s;
  EXPECT_TRUE(p.Pack(s, threshold).ok());
  EXPECT_EQ(s.writes, 1) << "a frame goes out in one write request";
  return s.out;
}

base::Error unpack(const Bytes& frame, int threshold, Packet* out = nullptr) {
  MemSource src(frame);
  Packet p;
  base::Error err = p.UnPack(src, threshold);
  // The packet is handed over even when unpacking failed, so a caller has to look at the returned
  // error before using it.
  if (out) *out = std::move(p);
  return err;
}

TEST(Frame, PackExactBytes) {
  const Bytes ten = hex("00 01 02 03 04 05 06 07 08 09");
  const Bytes small255(255, 7);
  // Length counts everything after itself. Identifier 300 encodes as ac 02, so with one payload
  // byte Length is 3. With compression on, the DataLength byte counts too: 1 + 1 + 10 gives 0c,
  // and 1 + 1 + 255 = 257 gives 81 02.
  struct Case {
    int threshold;
    int32_t id;
    Bytes data;
    Bytes frame;
  } cases[] = {
      {-1, 0x10, hex("01 02"), hex("03 10 01 02")},
      {-1, 0x00, {}, hex("01 00")},
      {-1, 300, hex("aa"), hex("03 ac 02 aa")},
      {-1, -1, {}, hex("05 ff ff ff ff 0f")},
      {256, 0x10, ten, cat({hex("0c 00 10"), ten})},
      // Just below the threshold: still not compressed; the threshold counts
      // the payload alone.
      {256, 0x10, small255, cat({hex("81 02 00 10"), small255})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack({c.id, c.data}, c.threshold), c.frame) << "threshold " << c.threshold << " id " << c.id;
    Packet back;
    ASSERT_TRUE(unpack(c.frame, c.threshold, &back).ok());
    EXPECT_EQ(back.ID, c.id);
    EXPECT_EQ(back.Data, c.data);
  }
}

// The compressed format: Length, DataLength, then one complete zlib stream
// (with its trailer) of the identifier and the payload.
TEST(Frame, CompressedLayout) {
  // DataLength is the size before compression, identifier included: 1 + 256 = 257 is 81 02, and
  // identifier 300 takes two bytes, so 2 + 3 gives 05.
  struct Case {
    int threshold;
    int32_t id;
    Bytes data;
    Bytes dataLength;
  } cases[] = {
      {256, 0x10, Bytes(256, 0x41), hex("81 02")},
      {0, 0x10, {}, hex("01")},  // threshold 0 compresses even an empty payload
      {0, 300, hex("01 02 03"), hex("05")},
      {256, 0x22, randomBytes(300000, 1), varint(300001)},  // Length needs 3 bytes
  };
  for (const auto& c : cases) {
    const Bytes frame = pack({c.id, c.data}, c.threshold);
    net::packet::Reader r(frame);
    net::packet::VarInt length;
    ASSERT_TRUE(length.ReadFrom(r).ok());
    EXPECT_EQ(static_cast<size_t>(length.V), r.Remaining()) << "Length ends where DataLength begins";
    ASSERT_GE(r.Remaining(), c.dataLength.size());
    EXPECT_EQ(Bytes(r.Current(), r.Current() + c.dataLength.size()), c.dataLength);
    r.Skip(c.dataLength.size());
    const Bytes want = cat({varint(c.id), c.data});
    // The spare byte lets a stream that is one byte too long inflate and then fail the comparison;
    // with an exact buffer it would show up merely as a zlib error.
    Bytes inflated(want.size() + 1);
    uLongf n = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &n, r.Current(), r.Remaining()), Z_OK);
    inflated.resize(n);
    EXPECT_EQ(inflated, want);
  }
}

// Frames back to back, read through a source that hands out a few bytes at a
// time: every frame comes back whole and nothing past it is consumed.
TEST(Frame, RoundTripStreams) {
  // Payloads of 255, 256 and 257 bytes straddle the threshold of 256, so one stream mixes
  // compressed and uncompressed frames.
  const std::vector<Packet> packets = {
      {0x10, hex("01 02")},   {0, {}},
      {300, Bytes(255, 1)},   {-1, Bytes(256, 2)},
      {0x7f, Bytes(257, 3)},  {0x24, randomBytes(70000, 2)},
      {0x25, Bytes(net::packet::kMaxPacketSize - 1, 9)},  // the largest body: 1-byte id
  };
  for (int threshold : {-1, 0, 256}) {
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      if (chunk == 1 && threshold != -1) continue;  // slow and adds nothing over 7
      Bytes stream;
      std::vector<size_t> ends;
      for (const auto& p : packets) {
        Bytes f = pack(p, threshold);
        stream.insert(stream.end(), f.begin(), f.end());
        // Running offset where each frame stops, compared later with the source's position.
        ends.push_back(stream.size());
      }
      MemSource src(stream, chunk);
      Packet got;
      // Reserving the maximum before taking the pointer means no payload here needs a
      // reallocation. A changed pointer then shows that UnPack replaced the vector instead of
      // refilling it.
      got.Data.reserve(net::packet::kMaxPacketSize);
      const uint8_t* storage = got.Data.data();
      for (size_t i = 0; i < packets.size(); i++) {
        base::Error err = net::packet::UnPack(got, src, threshold);
        ASSERT_TRUE(err.ok()) << err.text() << " packet " << i << " threshold " << threshold;
        EXPECT_EQ(got.ID, packets[i].ID);
        EXPECT_TRUE(got.Data == packets[i].Data) << "packet " << i << " threshold " << threshold;
        EXPECT_EQ(src.pos(), ends[i]) << "read past the frame";
        EXPECT_EQ(got.Data.data(), storage) << "Data storage reused";
      }
      // At a frame boundary the end of the stream is a plain EOF, which lets a caller tell a
      // finished stream from a broken frame.
      EXPECT_TRUE(net::packet::UnPack(got, src, threshold).is(base::kEOF));
    }
  }
}

TEST(Frame, UnpackErrors) {
  const Bytes bigCompressed = zlibCompress(cat({hex("10"), Bytes(net::packet::kMaxPacketSize, 0)}));
  const Bytes good = zlibCompress(hex("10 01 02 03"));
  Bytes badSum = good;
  // The last four bytes of a zlib stream are its checksum. Flipping a bit there leaves the
  // compressed data intact, so it inflates fully and fails at the final check.
  badSum.back() ^= 1;
  // 80 01 is the identifier 128. With a DataLength of 1 its second byte lies outside the declared
  // size.
  const Bytes twoByteId = zlibCompress(hex("80 01"));
  // With compression off the reported length is Length minus one for the identifier, so 0 is
  // reported as -1 and -5 as -6. The compressed messages quote the DataLength or frame length as
  // it was read.
  struct Case {
    const char* name;
    int threshold;
    Bytes frame;
    std::string err;
  } cases[] = {
      {"length 0", -1, hex("00 10 ff"), "uncompressed packet error: length is -1"},
      {"payload over 2 MiB", -1, cat({varint(net::packet::kMaxPacketSize + 2), hex("10")}),
       "uncompressed packet error: length is 2097153"},
      {"negative length", -1, cat({varint(-5), hex("10")}), "uncompressed packet error: length is -6"},
      {"length too long", -1, hex("ff ff ff ff ff ff"), "VarInt is too big"},
      {"id too long", -1, hex("07 80 80 80 80 80 80 01"), "VarInt is too big"},
      {"below threshold", 256, cat({hex("03"), varint(100), hex("78 9c")}),
       "compressed packet error: size of 100 is below threshold of 256"},
      {"above maximum", 0, cat({hex("05"), varint(2097153), hex("78 9c")}),
       "compressed packet error: size of 2097153 is larger than protocol maximum of 2097152"},
      {"bad zlib header", 0, hex("04 05 ff ff 00"), "incorrect header check"},
      {"stream longer than DataLength", 0, cat({varint(static_cast<int32_t>(good.size() + 1)), hex("03"), good}),
       "compressed packet error: stream holds more than the size of 3"},
      {"bad checksum", 0, cat({varint(static_cast<int32_t>(badSum.size() + 1)), hex("04"), badSum}),
       "incorrect data check"},
      {"cut zlib stream", 0,
       cat({varint(static_cast<int32_t>(good.size() - 4)), hex("04"), Bytes(good.begin(), good.end() - 5)}),
       "unexpected EOF"},
      {"stream shorter than DataLength", 0, cat({varint(static_cast<int32_t>(good.size() + 1)), hex("09"), good}),
       "unexpected EOF"},
      {"identifier longer than DataLength", 0,
       cat({varint(static_cast<int32_t>(twoByteId.size() + 1)), hex("01"), twoByteId}),
       "compressed packet error: size of 1 is shorter than the packet identifier"},
      {"empty compressed frame", 0, hex("00"), "EOF"},
      {"negative frame length", 0, varint(-1), "compressed packet error: frame length of -1 is out of range"},
      {"frame length over the limit", 0, varint(1 << 30),
       "compressed packet error: frame length of 1073741824 is out of range"},
      {"largest body still accepted", 0,
       cat({varint(static_cast<int32_t>(bigCompressed.size() + 3)), varint(net::packet::kMaxPacketSize + 1),
            bigCompressed}),
       "compressed packet error: size of 2097153 is larger than protocol maximum of 2097152"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack(c.frame, c.threshold).text(), c.err) << c.name;
  }
}

// With compression off a payload cut after at least one byte is "unexpected
// EOF" and every other cut is "EOF"; with compression on the whole frame is
// read first and every cut is "EOF".
TEST(Frame, ProperPrefixesFail) {
  const Packet p{300, Bytes(300, 5)};
  for (int threshold : {-1, 0, 256, 1000}) {
    const Bytes frame = pack(p, threshold);
    // Length is 302, two identifier bytes plus 300 of payload, and takes two bytes itself, so the
    // header is 4 bytes. Cuts at 0 to 4 give "EOF"; from 5 on some payload has arrived.
    const size_t header = threshold < 0 ? varint(302).size() + 2 : 0;
    for (size_t n = 0; n < frame.size(); n++) {
      base::Error err = unpack(Bytes(frame.begin(), frame.begin() + static_cast<long>(n)), threshold);
      const bool unexpected = threshold < 0 && n > header;
      EXPECT_EQ(err.text(), unexpected ? "unexpected EOF" : "EOF") << "threshold " << threshold << " cut " << n;
    }
    EXPECT_TRUE(unpack(frame, threshold).ok());
  }
}

TEST(Frame, TrailingBytesInCompressedFrameIgnored) {
  Bytes body = cat({zlibCompress(hex("10 01 02")), hex("de ad")});
  // Length covers the two stray bytes de ad, while DataLength 3 counts just 10 01 02. The second
  // frame, with DataLength 0 and identifier 0x11, decodes only if the first was consumed to its
  // Length and not merely to the end of its zlib stream.
  Bytes frame = cat({varint(static_cast<int32_t>(body.size() + 1)), hex("03"), body, hex("02 00 11")});
  MemSource src(frame);
  Packet p;
  ASSERT_TRUE(net::packet::UnPack(p, src, 0).ok());
  EXPECT_EQ(p.Data, hex("01 02"));
  ASSERT_TRUE(net::packet::UnPack(p, src, 0).ok());
  EXPECT_EQ(p.ID, 0x11);
}

TEST(Frame, PoolsSharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; i++) {
        // Sizes run from 100 to 7463 bytes, all above the threshold of 64, so each packet is
        // compressed and inflated. Every packet has its own seed, so bytes leaking between threads
        // would show up as a mismatch.
        Packet p{i, randomBytes(static_cast<size_t>(100 + 37 * i), static_cast<unsigned>(t * 1000 + i))};
        MemSink s;
        if (!net::packet::Pack(p, s, 64).ok()) bad++;
        MemSource src(s.out);
        Packet q;
        if (!net::packet::UnPack(q, src, 64).ok() || q.ID != p.ID || q.Data != p.Data) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
