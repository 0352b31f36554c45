#include "net/conn.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using net::packet::Packet;
using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

struct Pair {
  std::unique_ptr<net::Conn> a, b;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {net::WrapConn(std::make_unique<net::SocketStream>(fds[0])),
          net::WrapConn(std::make_unique<net::SocketStream>(fds[1]))};
}

const Bytes kKey = randomBytes(16, 42);

std::pair<net::cfb8::CFB8, net::cfb8::CFB8> streams() {
  auto block = net::cfb8::NewCipher(kKey);
  EXPECT_TRUE(block.has_value());
  return {net::cfb8::NewCFB8Encrypt(*block, kKey), net::cfb8::NewCFB8Decrypt(*block, kKey)};
}

Bytes opensslCFB8Encrypt(const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb8(), nullptr, kKey.data(), kKey.data());
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The login's order of events on both ends: plain frames, the threshold
// switch, the cipher switch between two frames, then the buffered reader.
// The server's frames are all in the socket before the client reads the
// first one, so a reader that read ahead before the cipher switch would
// decipher nothing or the wrong bytes.
TEST(Conn, LoginSwitchesKeepFramesIntact) {
  Pair p = socketPair();
  net::Conn& server = *p.a;
  net::Conn& client = *p.b;
  const Packet hello{0x01, randomBytes(40, 1)}, compress{0x03, {0x80, 0x02}}, small{0x02, randomBytes(10, 2)},
      big{0x28, Bytes(5000, 7)};
  auto [sEnc, sDec] = streams();
  auto [cEnc, cDec] = streams();

  ASSERT_TRUE(server.WritePacket(hello).ok());
  server.SetCipher(std::move(sEnc), std::move(sDec));
  ASSERT_TRUE(server.WritePacket(compress).ok());
  server.SetThreshold(256);
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(server.WritePacket(small).ok());
    ASSERT_TRUE(server.WritePacket(big).ok());
  }

  Packet got;
  ASSERT_TRUE(client.ReadPacket(got).ok());
  EXPECT_EQ(got.Data, hello.Data);
  client.SetCipher(std::move(cEnc), std::move(cDec));
  ASSERT_TRUE(client.ReadPacket(got).ok());
  EXPECT_EQ(got.ID, compress.ID);
  client.SetThreshold(256);
  client.BufferReads();
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(client.ReadPacket(got).ok()) << i;
    EXPECT_EQ(got.Data, small.Data);
    ASSERT_TRUE(client.ReadPacket(got).ok()) << i;
    EXPECT_EQ(got.ID, big.ID);
    EXPECT_EQ(got.Data, big.Data);
  }
  // And the client's frames reach the server.
  ASSERT_TRUE(client.WritePacket(big).ok());
  ASSERT_TRUE(server.ReadPacket(got).ok());
  EXPECT_EQ(got.Data, big.Data);
}

// What goes on the wire is the frame enciphered with AES-128-CFB8 (checked
// against OpenSSL), and the caller's bytes are left as they were.
TEST(Conn, WriterEnciphersACopy) {
  Pair p = socketPair();
  auto [enc, dec] = streams();
  p.a->SetCipher(std::move(enc), std::move(dec));
  const Bytes msg = randomBytes(200000, 5);  // several chunks of the writer
  Bytes copy = msg;
  std::thread writer([&] { EXPECT_TRUE(p.a->Write(copy).ok()); });
  Bytes wire(msg.size());
  EXPECT_TRUE(net::packet::ReadFull(*p.b->Reader, wire).ok());
  writer.join();
  EXPECT_EQ(copy, msg);
  EXPECT_EQ(wire, opensslCFB8Encrypt(msg));
}

TEST(Conn, CloseWakesBlockedReaderAndReleasesSocket) {
  const int before = openFds();
  {
    Pair p = socketPair();
    Packet got;
    base::Error readErr;
    std::thread reader([&] { readErr = p.a->ReadPacket(got); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p.a->Close().ok());
    reader.join();
    EXPECT_TRUE(readErr.is(base::kEOF)) << readErr.text();
    EXPECT_EQ(openFds(), before + 1) << "closed end released, the other still open";
    EXPECT_EQ(p.a->WritePacket(got).text(), "write unix: use of closed network connection");
    EXPECT_FALSE(p.a->Close().ok());
    // The peer sees the end of the stream.
    EXPECT_TRUE(p.b->ReadPacket(got).is(base::kEOF));
  }
  EXPECT_EQ(openFds(), before);
}

TEST(Conn, WriteToVanishedPeerIsAnError) {
  Pair p = socketPair();
  p.b.reset();
  base::Error err;
  const Packet big{1, Bytes(1 << 20, 1)};
  for (int i = 0; i < 4 && err.ok(); i++) err = p.a->WritePacket(big);
  EXPECT_EQ(err.text(), "write unix: broken pipe");
}

}  // namespace
