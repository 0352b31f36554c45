// The login loop over a socket pair: the test plays the server with the
// project's own framing, cipher and a generated RSA key.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "../e2e/node_peer.h"
#include "bot/client.h"
#include "data/packetid/packetid.h"
#include "net/cfb8/cfb8.h"
#include "net/conn.h"
#include "net/packet/packet.h"

namespace bot {
namespace {

namespace pk = net::packet;
using ServerScript = std::function<void(net::Conn&)>;
using e2e::json;

std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

// Hands out one end of a socket pair and remembers the address it was asked for.
struct PairDialer : net::MCDialer {
  mutable std::unique_ptr<net::Conn> client;
  mutable std::string dialed;
  base::Result<std::unique_ptr<net::Conn>> DialMCContext(const net::Context&, std::string_view address) const override {
    dialed = address;
    return std::move(client);
  }
};

struct FailingDialer : net::MCDialer {
  base::Result<std::unique_ptr<net::Conn>> DialMCContext(const net::Context&, std::string_view) const override {
    return base::Error("dial tcp: lookup nowhere.invalid: no such host");
  }
};

struct Login {
  std::shared_ptr<Client> client = NewClient();
  JoinOptions opts;
  PairDialer dialer;
  std::unique_ptr<net::Conn> server;
  int serverFd = -1;

  Login() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    dialer.client = net::WrapConn(std::make_unique<net::SocketStream>(sv[0]));
    serverFd = sv[1];
    server = net::WrapConn(std::make_unique<net::SocketStream>(sv[1]));
    opts.MCDialer = &dialer;
    opts.SessionServer = "http://127.0.0.1:9";  // unused unless a test sets its own
  }

  // Runs the login against the script; the server end is closed when the
  // script returns.
  base::Error run(std::string_view address, const ServerScript& script) {
    std::thread srv([&] {
      script(*server);
      server->Close();
    });
    base::Error err = client->join(address, opts);
    srv.join();
    return err;
  }
};

pk::Packet read(net::Conn& c) {
  pk::Packet p;
  base::Error e = c.ReadPacket(p);
  EXPECT_TRUE(e.ok()) << e.text();
  return p;
}

void write(net::Conn& c, const pk::Packet& p) { EXPECT_TRUE(c.WritePacket(p).ok()); }

// Reads handshake and login start, as every script does first.
struct Hello {
  int32_t version = 0, next = 0;
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> loginStart;
};
Hello readHello(net::Conn& c) {
  Hello h;
  pk::Packet hs = read(c);
  EXPECT_EQ(hs.ID, 0);
  pk::VarInt version, next;
  pk::String host;
  pk::UnsignedShort port;
  EXPECT_TRUE(hs.Scan(version, host, port, next).ok());
  h = {version, next, host, port, {}};
  pk::Packet ls = read(c);
  EXPECT_EQ(ls.ID, 0);
  h.loginStart = ls.Data;
  return h;
}

pk::Packet disconnect(std::string json) { return pk::Marshal(0, pk::String(std::move(json))); }

pk::Packet loginSuccess(std::string name) {
  pk::UUID id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  return pk::Marshal(2, id, pk::String(std::move(name)), pk::VarInt(0));
}

TEST(Login, HandshakeCarriesTheAddressAsSplitAndParsed) {
  struct Case {
    std::string address, host;
    uint16_t port;
  } cases[] = {
      {"example.invalid:25565", "example.invalid", 25565},
      {"example.invalid:0x63dd", "example.invalid", 25565},
      {"example.invalid:025565", "example.invalid", 11125},  // a leading 0 reads octal
      {"example.invalid:0b1_0000", "example.invalid", 16},
      {"example.invalid:0o17", "example.invalid", 15},
      {"example.invalid:2_5565", "example.invalid", 25565},
      {"mc.example", "mc.example", 25565},  // no port: SRV lookup by the dialer
      {"[::1]:25566", "::1", 25566},
      {"[::1]", "[::1]", 25565},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Login l;
    Hello h;
    base::Error err = l.run(c.address, [&](net::Conn& s) {
      h = readHello(s);
      write(s, disconnect(R"({"text":"Bye"})"));
    });
    EXPECT_EQ(l.dialer.dialed, c.address);  // the dialer gets the address as written
    EXPECT_EQ(h.version, 763);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.port, c.port);
    EXPECT_EQ(h.next, 2);
    EXPECT_EQ(err.text(), "bot: disconnect error: disconnect because: Bye");
  }
}

TEST(Login, LoginStartCarriesTheUUIDOnlyWhenItParses) {
  const std::vector<uint8_t> name = {5, 'S', 't', 'e', 'v', 'e'};
  std::vector<uint8_t> withId = name;
  withId.push_back(1);
  for (int b : {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0})
    withId.push_back(static_cast<uint8_t>(b));
  std::vector<uint8_t> without = name;
  without.push_back(0);
  struct Case {
    std::string uuid;
    std::vector<uint8_t> want;
  } cases[] = {
      {"", without},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", withId},
      {"0F1E2D3C4B5A69788796A5B4C3D2E1F0", withId},
      {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", withId},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", withId},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fz", without},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f", without},
      {"not a uuid", without},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    Login l;
    l.client->Auth.UUID = c.uuid;
    std::vector<uint8_t> got;
    l.run("h:1", [&](net::Conn& s) {
      got = readHello(s).loginStart;
      write(s, disconnect(R"("Bye")"));
    });
    EXPECT_EQ(got, c.want);
    pk::UUID want{};
    if (c.want == withId) std::copy(withId.begin() + 7, withId.end(), want.begin());
    EXPECT_EQ(l.client->UUID, want);
  }
}

TEST(Login, AddressAndDialFailuresNameTheirStage) {
  struct Case {
    std::string address, want;
  } cases[] = {
      {"a:b:c", "bot: split address error: address a:b:c: too many colons in address"},
      {"[::1", "bot: split address error: address [::1: missing ']' in address"},
      {"h:65536", R"(bot: parse port error: strconv.ParseUint: parsing "65536": value out of range)"},
      {"h:0x1_0000", R"(bot: parse port error: strconv.ParseUint: parsing "0x1_0000": value out of range)"},
      {"h:port", R"(bot: parse port error: strconv.ParseUint: parsing "port": invalid syntax)"},
      {"h:", R"(bot: parse port error: strconv.ParseUint: parsing "": invalid syntax)"},
      {"h:-1", R"(bot: parse port error: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"h:1__2", R"(bot: parse port error: strconv.ParseUint: parsing "1__2": invalid syntax)"},
      {"h:12_", R"(bot: parse port error: strconv.ParseUint: parsing "12_": invalid syntax)"},
      {"h:09", R"(bot: parse port error: strconv.ParseUint: parsing "09": invalid syntax)"},
      {"h:0x", R"(bot: parse port error: strconv.ParseUint: parsing "0x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto client = NewClient();
    JoinOptions opts;
    FailingDialer never;
    opts.MCDialer = &never;  // reached only by a bug
    base::Error err = client->join(c.address, opts);
    EXPECT_EQ(err.text(), c.want) << c.address;
    ASSERT_NE(err.as<LoginErr>(), nullptr);
  }
  auto client = NewClient();
  JoinOptions opts;
  FailingDialer fail;
  opts.MCDialer = &fail;
  base::Error err = client->join("nowhere.invalid:25565", opts);
  EXPECT_EQ(err.text(), "bot: connect server error: dial tcp: lookup nowhere.invalid: no such host");
  EXPECT_EQ(err.as<LoginErr>()->Stage, "connect server");
}

TEST(Login, CompressedLoginSuccessThenBufferedPlayPackets) {
  Login l;
  std::vector<int32_t> seen;
  std::vector<uint8_t> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  l.client->Events.AddListener(PacketHandler{data::packetid::ClientboundSystemChat, 0, [&](const pk::Packet& p) {
                                               seen.push_back(p.ID);
                                               EXPECT_EQ(p.Data, big);
                                               return base::Error();
                                             }});
  std::vector<int> steps;
  l.opts.OnStep = [&](LoginStep s, int32_t v) { steps.push_back(static_cast<int>(s) * 1000 + v); };
  std::thread srv([&] {
    readHello(*l.server);
    write(*l.server, pk::Marshal(9, pk::VarInt(1)));  // unknown login packet: ignored
    write(*l.server, pk::Marshal(3, pk::VarInt(256)));
    l.server->SetThreshold(256);
    // Login success and play packets in one burst: the client must not lose
    // what arrives together with login success when it starts buffering.
    write(*l.server, loginSuccess("Alex"));
    write(*l.server, pk::Packet{data::packetid::ClientboundSystemChat, big});
    write(*l.server, pk::Packet{data::packetid::ClientboundSystemChat, big});
    pk::Packet fromClient = read(*l.server);
    EXPECT_EQ(fromClient.ID, data::packetid::ServerboundChat);
    EXPECT_EQ(fromClient.Data.size(), 1000u);
    l.server->Close();
  });
  base::Error err = l.client->join("h:1", l.opts);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(l.client->Name, "Alex");
  EXPECT_EQ(l.client->UUID.String(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(steps, (std::vector<int>{0, 1256}));
  ASSERT_TRUE(l.client->Conn->WritePacket(pk::Packet{data::packetid::ServerboundChat, std::vector<uint8_t>(1000, 7)}).ok());
  EXPECT_EQ(l.client->HandleGame().text(), "EOF");
  EXPECT_EQ(seen.size(), 2u);
  srv.join();
  l.client->Conn->Close();
}

struct RsaKey {
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> der;
  RsaKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    der.resize(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
    uint8_t* p = der.data();
    i2d_PUBKEY(key, &p);
  }
  ~RsaKey() { EVP_PKEY_free(key); }
  std::vector<uint8_t> decrypt(std::span<const uint8_t> in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size());
    std::vector<uint8_t> out(n);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) <= 0) n = 0;
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
  }
};

pk::Packet encryptionRequest(const std::string& serverId, std::span<const uint8_t> key, std::vector<uint8_t> token) {
  return pk::Marshal(1, pk::String(serverId), pk::ByteArray(std::vector<uint8_t>(key.begin(), key.end())),
                     pk::ByteArray(std::move(token)));
}

TEST(Login, EncryptionSwitchesBothDirectionsAfterTheResponse) {
  e2e::NodePeer session("server/session_fixture.js", {});
  ASSERT_TRUE(session.ok()) << session.error();
  RsaKey rsa;
  Login l;
  l.client->Auth = {"Alex", "", "token-1"};
  l.opts.SessionServer = session.listening()["url"];
  std::vector<uint8_t> secret;
  std::thread srv([&] {
    readHello(*l.server);
    write(*l.server, encryptionRequest("", rsa.der, {9, 8, 7, 6}));
    pk::Packet resp = read(*l.server);  // still plain
    EXPECT_EQ(resp.ID, 1);
    pk::ByteArray encSecret, encToken;
    EXPECT_TRUE(resp.Scan(encSecret, encToken).ok());
    EXPECT_EQ(rsa.decrypt(encToken), bytes({9, 8, 7, 6}));
    secret = rsa.decrypt(encSecret);
    ASSERT_EQ(secret.size(), 16u);
    auto block = net::cfb8::NewCipher(secret);
    ASSERT_TRUE(block);
    l.server->SetCipher(net::cfb8::NewCFB8Encrypt(*block, secret), net::cfb8::NewCFB8Decrypt(*block, secret));
    write(*l.server, pk::Marshal(3, pk::VarInt(0)));
    l.server->SetThreshold(0);
    write(*l.server, loginSuccess("Alex"));
    write(*l.server, pk::Packet{data::packetid::ClientboundKeepAlive, bytes({1, 2, 3, 4, 5, 6, 7, 8})});
    pk::Packet echo = read(*l.server);
    EXPECT_EQ(echo.ID, data::packetid::ServerboundKeepAlive);
    EXPECT_EQ(echo.Data, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    l.server->Close();
  });
  l.client->Events.AddListener(PacketHandler{data::packetid::ClientboundKeepAlive, 0, [&](const pk::Packet& p) {
                                               return l.client->Conn->WritePacket(
                                                   pk::Packet{data::packetid::ServerboundKeepAlive, p.Data});
                                             }});
  base::Error err = l.client->join("h:1", l.opts);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(l.client->HandleGame().text(), "EOF");
  srv.join();
  l.client->Conn->Close();

  json joinReq = session.waitFor("session_join");
  ASSERT_FALSE(joinReq.is_null());
  json body = json::parse(joinReq["body"].get<std::string>());
  EXPECT_EQ(joinReq["body"].get<std::string>(),
            R"({"accessToken":"token-1","selectedProfile":{"id":"","name":"Alex"},"serverId":")" +
                authDigest("", secret, rsa.der) + R"("})");
  EXPECT_EQ(joinReq["headers"]["user-agent"], "quillet");
  EXPECT_EQ(joinReq["headers"]["connection"], "keep-alive");
}

TEST(Login, EachFailureNamesItsStage) {
  RsaKey rsa;
  e2e::NodePeer session("server/session_fixture.js", {});
  ASSERT_TRUE(session.ok()) << session.error();
  // Completes the encryption exchange from the server's side.
  auto encrypt = [&](net::Conn& s) {
    write(s, encryptionRequest("srv", rsa.der, {1}));
    pk::Packet resp = read(s);
    pk::ByteArray encSecret, encToken;
    EXPECT_TRUE(resp.Scan(encSecret, encToken).ok());
    std::vector<uint8_t> secret = rsa.decrypt(encSecret);
    auto block = net::cfb8::NewCipher(secret);
    ASSERT_TRUE(block);
    s.SetCipher(net::cfb8::NewCFB8Encrypt(*block, secret), net::cfb8::NewCFB8Decrypt(*block, secret));
  };
  struct Case {
    const char* name;
    ServerScript script;
    std::string stage;
    std::string text;  // the whole error text; a prefix when it ends in "*"
    std::string session = "";  // the session service, when not the fixture
  } cases[] = {
      {"closed before anything", [](net::Conn&) {}, "encrypt start", "bot: encrypt start error: EOF"},
      {"closed after set compression",
       [](net::Conn& s) {
         write(s, pk::Marshal(3, pk::VarInt(-1)));  // negative: compression stays off
       },
       "login success", "bot: login success error: EOF"},
      {"closed after encryption", encrypt, "set compression", "bot: set compression error: EOF"},
      {"closed after encryption then compression",
       [&](net::Conn& s) {
         encrypt(s);
         write(s, pk::Marshal(3, pk::VarInt(5)));
       },
       "login success", "bot: login success error: EOF"},
      {"disconnect with bad JSON", [](net::Conn& s) { write(s, disconnect("{")); }, "disconnect",
       "bot: disconnect error: *"},
      {"empty set compression", [](net::Conn& s) { write(s, pk::Packet{3, {}}); }, "compression",
       "bot: compression error: scanning packet field[0] error: EOF"},
      {"short login success", [](net::Conn& s) { write(s, pk::Packet{2, bytes({1, 2, 3})}); }, "login success",
       "bot: login success error: scanning packet field[0] error: unexpected EOF"},
      {"login success without a name", [](net::Conn& s) { write(s, pk::Packet{2, std::vector<uint8_t>(16)}); },
       "login success", "bot: login success error: scanning packet field[1] error: EOF"},
      {"empty plugin request", [](net::Conn& s) { write(s, pk::Packet{4, {}}); }, "Login Plugin",
       "bot: Login Plugin error: scanning packet field[0] error: EOF"},
      {"plugin request cut in the channel", [](net::Conn& s) { write(s, pk::Packet{4, bytes({1, 5, 'a'})}); },
       "Login Plugin", "bot: Login Plugin error: scanning packet field[1] error: unexpected EOF"},
      {"short encryption request", [](net::Conn& s) { write(s, pk::Packet{1, bytes({0, 3, 1})}); }, "encryption",
       "bot: encryption error: scanning packet field[0] error: decode tuple[1] *packet.ByteArray error: unexpected "
       "EOF"},
      {"unusable server key",
       [](net::Conn& s) {
         write(s, encryptionRequest("srv", bytes({0x30, 0x03, 1, 2, 3}), {1}));
       },
       "encryption", "bot: encryption error: gen encryption key response fail: decode public key fail: *"},
      {"session service unreachable", [&](net::Conn& s) { write(s, encryptionRequest("srv", rsa.der, {1})); },
       "encryption", "bot: encryption error: login fail: post fail: *", "http://127.0.0.1:9"},
      {"absurd frame length",
       [](net::Conn& s) {
         uint8_t frame[] = {0x80, 0x80, 0x80, 0x80, 0x07, 0x00};  // Length 2^31-ish, compression off
         s.Write(frame);
       },
       "encrypt start", "bot: encrypt start error: uncompressed packet error: length is *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login l;
    l.opts.SessionServer = c.session.empty() ? session.listening()["url"].get<std::string>() : c.session;
    base::Error err = l.run("h:1", [&](net::Conn& s) {
      readHello(s);
      c.script(s);
    });
    const LoginErr* le = err.as<LoginErr>();
    ASSERT_NE(le, nullptr) << err.text();
    EXPECT_EQ(le->Stage, c.stage);
    if (c.text.ends_with("*")) {
      EXPECT_EQ(err.text().rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
    EXPECT_FALSE(l.client->Conn);
  }
}

TEST(Login, PluginRequestsAreAnsweredOrNotUnderstood) {
  Login l;
  l.client->LoginPlugin["cg:echo"] = [](std::span<const uint8_t> d) -> base::Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(d.rbegin(), d.rend());
    return out;
  };
  std::vector<std::vector<uint8_t>> answers;
  base::Error err = l.run("h:1", [&](net::Conn& s) {
    readHello(s);
    write(s, pk::Marshal(4, pk::VarInt(300), pk::String("cg:unknown"), pk::PluginMessageData(bytes({1, 2}))));
    answers.push_back(read(s).Data);
    write(s, pk::Marshal(4, pk::VarInt(1), pk::String("cg:echo"), pk::PluginMessageData(bytes({1, 2, 3}))));
    answers.push_back(read(s).Data);
    write(s, pk::Marshal(4, pk::VarInt(2), pk::String("cg:echo"), pk::PluginMessageData{}));
    answers.push_back(read(s).Data);
    write(s, disconnect(R"("done")"));
  });
  EXPECT_EQ(err.text(), "bot: disconnect error: disconnect because: done");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], bytes({0xac, 0x02, 0x00}));  // message id 300, then "not understood"
  EXPECT_EQ(answers[1], bytes({0x01, 0x01, 3, 2, 1}));
  EXPECT_EQ(answers[2], bytes({0x02, 0x01}));  // understood, with an empty answer
}

TEST(Login, AnAnswerThatCannotBeWrittenEndsTheLogin) {
  Login l;
  l.client->LoginPlugin["cg:x"] = [](std::span<const uint8_t>) -> base::Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>{1};
  };
  base::Error err = l.run("h:1", [&](net::Conn& s) {
    readHello(s);
    // The client's next write fails: this end reads no more.
    ASSERT_EQ(shutdown(l.serverFd, SHUT_RD), 0);
    write(s, pk::Marshal(4, pk::VarInt(1), pk::String("cg:x"), pk::PluginMessageData{}));
  });
  EXPECT_EQ(err.as<LoginErr>()->Stage, "login Plugin");
  EXPECT_EQ(err.text().rfind("bot: login Plugin error: ", 0), 0u) << err.text();
}

// A server that stops sending without closing: the login, and after it the
// game loop, end with "timed out" once the read time-out passes, and the
// login callback has seen exactly the login that succeeded.
TEST(Login, ASilentServerTimesOutInTheLoginAndInTheGame) {
  using namespace std::chrono_literals;
  int logins = 0;
  auto counted = [&](const Client& c) {
    EXPECT_TRUE(c.Conn != nullptr);
    ++logins;
  };
  struct Case {
    const char* name;
    bool sendSuccess;
  } cases[] = {{"silent during the login", false}, {"silent after the login", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Login l;
    l.opts.ReadTimeout = 300ms;
    l.opts.OnLogin = counted;
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread srv([&] {
      readHello(*l.server);
      if (c.sendSuccess) write(*l.server, loginSuccess("bot"));
      // Keep the connection open and say nothing until the client gives up.
      finished.wait_for(20s);
      l.server->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    base::Error err = l.client->join("example.org:25565", l.opts);
    if (c.sendSuccess) {
      ASSERT_TRUE(err.ok()) << err.text();
      err = l.client->HandleGame();
      l.client->Conn->Close();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    done.set_value();
    srv.join();
    EXPECT_TRUE(err.is(net::kTimedOut)) << err.text();
    EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
  }
  EXPECT_EQ(logins, 1);
}

}  // namespace
}  // namespace bot
