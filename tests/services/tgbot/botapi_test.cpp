#include "services/tgbot/botapi.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers_env.h"

namespace services::tgbot {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kToken;
using json = nlohmann::json;

// Both kinds of proxy, each with the address form it must handle: through
// SOCKS5 the name "localhost" is resolved by the proxy.
struct Route {
  const char* label;
  bool socks;
  bool byName;
};

class ThroughProxy : public ::testing::TestWithParam<Route> {
 protected:
  testing::Peers peers;
  std::shared_ptr<BotAPI> api() {
    const Route& r = GetParam();
    std::string base = r.byName ? "http://localhost:" + std::to_string(peers.botapi.port()) : peers.base();
    return peers.client(r.socks ? peers.socksProxy() : peers.httpProxy(), base);
  }
};

TEST_P(ThroughProxy, GetMeAndSendMessageCarryExactlyTheirFields) {
  auto bot = api();
  auto me = bot->GetMe();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->userName, "craft_bot");
  EXPECT_EQ(bot->Self().userName, "craft_bot");

  EXPECT_TRUE(bot->SendMessage(-1001234567890, "你好 & a=b+c\n/list").ok());
  // A chat id of 0 and an empty text leave their fields out; the fixture
  // refuses both like the Bot API, and the description is the error.
  base::Error noChat = bot->SendMessage(0, "x");
  EXPECT_EQ(noChat.text(), "Bad Request: chat_id is empty");
  EXPECT_TRUE(noChat.is(kAPIError));
  EXPECT_EQ(bot->SendMessage(77, "").text(), "Bad Request: message text is empty");

  json reqs = tgpeers::Requests(peers.botapi.port());
  ASSERT_EQ(reqs.size(), 4u);
  for (auto& r : reqs) {
    EXPECT_EQ(r["token"], kToken);
    EXPECT_EQ(r["contentType"], "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(reqs[0]["method"], "getMe");
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(reqs[1]["fields"], (json{{"chat_id", "-1001234567890"}, {"text", "你好 & a=b+c\n/list"},
                                     {"entities", "null"}}));
  EXPECT_EQ(reqs[2]["fields"], (json{{"text", "x"}, {"entities", "null"}}));
  EXPECT_EQ(reqs[3]["fields"], (json{{"chat_id", "77"}, {"entities", "null"}}));
}

TEST_P(ThroughProxy, GetUpdatesSendsOffsetOnlyWhenSet) {
  auto bot = api();
  tgpeers::FeedUpdates(peers.botapi.port(),
                       json::parse(R"([{"update_id":7,"message":{"message_id":1,"chat":{"id":-5},"text":"hi",
                                       "from":{"id":9,"is_bot":false,"first_name":"A","username":"alice"},
                                       "entities":[{"type":"bot_command","offset":0,"length":3}]}},
                                      {"update_id":8,"edited_message":{"message_id":1,"chat":{"id":-5}}}])"));
  auto first = bot->GetUpdates(0, 60);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  const Update& u = (*first)[0];
  EXPECT_EQ(u.updateID, 7);
  ASSERT_TRUE(u.message);
  EXPECT_EQ(u.message->chat.id, -5);
  EXPECT_EQ(u.message->text, "hi");
  ASSERT_TRUE(u.message->from);
  EXPECT_EQ(u.message->from->id, 9);
  EXPECT_EQ(u.message->from->userName, "alice");
  ASSERT_EQ(u.message->entities.size(), 1u);
  EXPECT_EQ(u.message->entities[0].type, "bot_command");
  EXPECT_EQ(u.message->entities[0].length, 3);
  EXPECT_FALSE((*first)[1].message);  // an edited message is not a message

  auto second = bot->GetUpdates(9, 0);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->empty());
  json reqs = tgpeers::RequestsOf(peers.botapi.port(), "getUpdates");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["fields"], (json{{"timeout", "60"}, {"allowed_updates", "null"}}));
  EXPECT_EQ(reqs[1]["fields"], (json{{"timeout", "0"}, {"allowed_updates", "null"}, {"offset", "9"}}));
}

// Completions of the outbox: a plain function, so the outcomes are kept
// here.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::string> errors;

  static Outcomes& get() {
    static Outcomes o;
    return o;
  }
  static void record(const base::Error& err) {
    Outcomes& o = get();
    std::lock_guard lock(o.mu);
    ++o.done;
    if (!err.ok()) o.errors.push_back(err.text());
    o.cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu);
    done = 0;
    errors.clear();
  }
  // Waits for n completions; the deadline only keeps a broken build from
  // hanging.
  bool await(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done >= n; });
  }
};

// A burst of queued messages: each reaches the Bot API once with the fields
// of sendMessage, and each completion gets its own call's outcome.
TEST_P(ThroughProxy, QueuedMessagesAllArriveAndEachReportsItsOutcome) {
  Outcomes& out = Outcomes::get();
  out.reset();
  auto bot = api();
  // One of them is refused, with the token quoted in the description.
  tgpeers::Script(peers.botapi.port(), "sendMessage", 400,
                  json{{"ok", false}, {"description", std::string("chat not found ") + kToken}}.dump());
  constexpr int kCount = 300;
  std::set<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    std::string text = "line " + std::to_string(i) + " & 你好";
    ASSERT_TRUE(bot->SendMessageAsync(-1001234567890, text, Outcomes::record));
    sent.insert(text);
  }
  ASSERT_TRUE(out.await(kCount));
  {
    std::lock_guard lock(out.mu);
    EXPECT_EQ(out.done, kCount);
    EXPECT_EQ(out.errors, std::vector<std::string>{"chat not found <BOT_TOKEN>"});
  }
  json reqs = tgpeers::RequestsOf(peers.botapi.port(), "sendMessage");
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kCount));
  std::set<std::string> received;
  for (auto& r : reqs) {
    EXPECT_EQ(r["fields"]["chat_id"], "-1001234567890");
    EXPECT_EQ(r["fields"]["entities"], "null");
    received.insert(r["fields"]["text"].get<std::string>());
  }
  EXPECT_EQ(received, sent);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughProxy,
                         ::testing::Values(Route{"tinyproxy", false, false}, Route{"microsocks", true, false},
                                           Route{"microsocksByName", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BotAPIErrors, TextsAreDescriptionsAndNeverTheToken) {
  testing::Peers peers;
  auto bot = peers.client(peers.httpProxy());
  int port = peers.botapi.port();

  tgpeers::Script(port, "getMe", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
  auto refused = bot->GetMe();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unauthorized");
  ASSERT_NE(refused.error().as<APIError>(), nullptr);
  EXPECT_EQ(refused.error().as<APIError>()->code, 401);

  // A description that quotes the token is masked as well.
  tgpeers::Script(port, "sendMessage", 400,
                  json{{"ok", false}, {"description", std::string("bad bot") + kToken}}.dump());
  EXPECT_EQ(bot->SendMessage(1, "x").text(), "bad bot<BOT_TOKEN>");

  tgpeers::Script(port, "getUpdates", 502, "<html>Bad Gateway</html>");
  auto notJSON = bot->GetUpdates(0, 0);
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().text(), HasSubstr("HTTP 502"));
  EXPECT_THAT(notJSON.error().text(), HasSubstr("/bot<BOT_TOKEN>/getUpdates"));
  EXPECT_THAT(notJSON.error().text(), Not(HasSubstr(kToken)));

  // Transport errors quote the address, with the token replaced.
  peers.botapi.Stop();
  auto down = bot->GetMe();
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), HasSubstr("Post \"" + peers.base() + "/bot<BOT_TOKEN>/getMe\": "));
  EXPECT_THAT(down.error().text(), Not(HasSubstr(kToken)));
}

// No direct route, whatever the environment says: a proxy that is empty,
// down, stopped, of an unknown kind or without a host fails the request, and
// the Bot API never sees it.
TEST(BotAPIErrors, NoProxyNoRequest) {
  testing::Peers peers;
  tgpeers::Peer stopped = tgpeers::StartTinyproxy(peers.dir);
  std::string stoppedURL = "http://" + stopped.addr();
  stopped.Stop();
  // A working proxy in every variable curl would otherwise consult.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, peers.httpProxy().c_str(), 1);
  }
  setenv("no_proxy", "*", 1);

  for (const std::string& proxy : {std::string(""), stoppedURL, "socks5://" + stopped.addr(),
                                    std::string("localhost:3128"), std::string("http:///x"),
                                    std::string("ftp://127.0.0.1:21"),
                                    "http://admin:pr0xyPass@" + stopped.addr()}) {
    SCOPED_TRACE(proxy);
    auto me = peers.client(proxy)->GetMe();
    ASSERT_FALSE(me);
    EXPECT_THAT(me.error().text(), Not(HasSubstr(kToken)));
    EXPECT_THAT(me.error().text(), Not(HasSubstr("pr0xyPass")));
    EXPECT_THAT(peers.client(proxy)->SendMessage(1, "x").text(), Not(HasSubstr(kToken)));
  }
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy"}) {
    unsetenv(var);
  }
  EXPECT_EQ(tgpeers::Requests(peers.botapi.port()).size(), 0u);
}

// Queued messages fail like direct calls when the proxy is down, the token
// masked; a client destroyed with messages still waiting returns and calls
// nothing afterwards.
TEST(BotAPIErrors, QueuedMessagesFailWithoutTheTokenAndDestroyingDropsTheRest) {
  Outcomes& out = Outcomes::get();
  out.reset();
  testing::Peers peers;
  tgpeers::Peer stopped = tgpeers::StartTinyproxy(peers.dir);
  std::string stoppedURL = "http://" + stopped.addr();
  stopped.Stop();
  {
    auto bot = peers.client(stoppedURL);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(bot->SendMessageAsync(1, "x", Outcomes::record));
    ASSERT_TRUE(out.await(20));
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.errors.size(), 20u);
    for (const std::string& e : out.errors) {
      EXPECT_THAT(e, HasSubstr("Post \"" + peers.base() + "/bot<BOT_TOKEN>/sendMessage\": "));
      EXPECT_THAT(e, Not(HasSubstr(kToken)));
    }
  }
  EXPECT_EQ(tgpeers::Requests(peers.botapi.port()).size(), 0u);

  out.reset();
  auto bot = peers.client(peers.socksProxy());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(bot->SendMessageAsync(1, "queued " + std::to_string(i), Outcomes::record));
  bot.reset();
  int doneAtDestruction;
  {
    std::lock_guard lock(out.mu);
    doneAtDestruction = out.done;
  }
  EXPECT_LT(doneAtDestruction, 5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(out.mu);
  EXPECT_EQ(out.done, doneAtDestruction);
}

// The Bot API is reached over TLS, so the client must verify its peer: the
// libcurl it is built with knows the system's CA store, and an endpoint that
// no trusted CA vouches for is refused, through the proxy, with the token
// masked in the error.
TEST(BotAPIErrors, TlsPeerIsVerifiedAgainstTheSystemCAStore) {
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  char* caFile = nullptr;
  char* caDir = nullptr;
  curl_easy_getinfo(c, CURLINFO_CAINFO, &caFile);
  curl_easy_getinfo(c, CURLINFO_CAPATH, &caDir);
  bool haveStore = (caFile && std::filesystem::is_regular_file(caFile)) ||
                   (caDir && std::filesystem::is_directory(caDir));
  curl_easy_cleanup(c);
  EXPECT_TRUE(haveStore) << "CA bundle " << (caFile ? caFile : "(none)") << ", CA directory "
                         << (caDir ? caDir : "(none)");

  std::string dir = tgpeers::tempDir();
  tgpeers::Peer tls = tgpeers::StartSelfSignedTLS(dir);
  tgpeers::Peer socks = tgpeers::StartMicrosocks(dir);
  auto proxy = ParseProxyURL("socks5://" + socks.addr());
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto bot = BotAPI::New({.token = testing::kToken, .baseURL = "https://" + tls.addr(), .proxy = *proxy});
  auto me = bot->GetMe();
  ASSERT_FALSE(me);
  EXPECT_THAT(me.error().text(), HasSubstr("certificate"));
  EXPECT_THAT(me.error().text(), HasSubstr("/bot<BOT_TOKEN>/getMe"));
  EXPECT_THAT(me.error().text(), Not(HasSubstr(testing::kToken)));
}

TEST(BotAPIDecode, RefusesMalformedAnswers) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {R"({"ok":true,"result":[]})", ""},
      {R"({"ok":true,"result":null})", ""},
      {R"({"ok":true,"result":[{"update_id":1,"message":null,"callback_query":{"id":"x"}}]})", ""},
      {R"({"ok":false,"description":"Conflict: terminated by other getUpdates request"})",
       "Conflict: terminated by other getUpdates request"},
      {R"({"ok":false})", ""},  // an empty description is still an error
      {"", "telegram: decoding response: not JSON"},
      {R"({"ok":true,"result":[)", "telegram: decoding response: not JSON"},
      {"[1]", "telegram: decoding response: not a JSON object"},
      {R"({"ok":"yes"})", "telegram: decoding response: cannot read string as bool (field ok)"},
      {R"({"ok":true,"result":{}})", "telegram: decoding response: cannot read object as array (field result)"},
      {R"({"ok":true,"result":[{"update_id":"1"}]})",
       "telegram: decoding response: cannot read string as int64 (field update_id)"},
      {R"({"ok":true,"result":[{"update_id":1.5}]})",
       "telegram: decoding response: cannot read number as int64 (field update_id)"},
      {R"({"ok":true,"result":[{"update_id":18446744073709551615}]})",
       "telegram: decoding response: cannot read number out of range as int64 (field update_id)"},
      {R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":1},"entities":[3]}}]})",
       "telegram: decoding response: cannot read number as object (field entities)"},
      {R"({"ok":true,"result":[{"update_id":1,"message":{"text":7}}]})",
       "telegram: decoding response: cannot read number as string (field text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeGetUpdates(c.body);
    if (std::string_view(c.error).empty() && std::string_view(c.body) != R"({"ok":false})") {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  auto tooDeep = DecodeGetUpdates(R"({"ok":true,"result":)" + deep + "}");
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "telegram: decoding response: nested too deeply");
  // Brackets inside strings do not count.
  EXPECT_TRUE(DecodeGetUpdates(R"({"ok":true,"result":[],"x":")" + deep + "\\\"" + deep + "\"}"));
}

TEST(BotAPIForm, SortedByKeyAndFormEscaped) {
  EXPECT_EQ(EncodeForm({{"text", "a b&c=d/é~"}, {"chat_id", "-1"}, {"entities", "null"}}),
            "chat_id=-1&entities=null&text=a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace services::tgbot
