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
  EXPECT_EQ(reqs[0]["fields"], (json{{"timeout", "60"}, {"allowed_updates", R"(["message"])"}}));
  EXPECT_EQ(reqs[1]["fields"], (json{{"timeout", "0"}, {"allowed_updates", R"(["message"])"}, {"offset", "9"}}));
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

// No request waits forever: a long poll that is accepted and never answered
// fails once its timeout and the grace have passed, a transport error like
// any other; and stopping the poller ends a poll in flight at once.
TEST(BotAPIErrors, UnansweredRequestsEndAtTheirTimeLimit) {
  testing::Peers peers;
  auto proxy = ParseProxyURL(peers.socksProxy());
  auto bot = BotAPI::New({.token = kToken, .baseURL = peers.base(), .proxy = *proxy,
                          .pollGrace = std::chrono::milliseconds(500), .requestLimit = std::chrono::milliseconds(500)});
  tgpeers::Outage(peers.botapi.port(), "hang");
  auto start = std::chrono::steady_clock::now();
  auto poll = bot->GetUpdates(0, 1);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().is(kTransportError)) << poll.error().text();
  // Not before the poll's 1 s and the grace: curl counts its time-out in
  // whole milliseconds on its own clock, so it may end a hair early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500 - 10));
  base::Error send = bot->SendMessage(1, "x");
  EXPECT_TRUE(send.is(kTransportError)) << send.text();
  EXPECT_THAT(send.text(), Not(HasSubstr(kToken)));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bot->StopPolling();
  });
  start = std::chrono::steady_clock::now();
  auto stopped = bot->GetUpdates(0, 60);
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kPollingStopped)) << stopped.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Later polls fail at once without a request.
  size_t asked = tgpeers::RequestsOf(peers.botapi.port(), "getUpdates").size();
  EXPECT_TRUE(bot->GetUpdates(0, 60).error().is(kPollingStopped));
  EXPECT_EQ(tgpeers::RequestsOf(peers.botapi.port(), "getUpdates").size(), asked);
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
      // A message that cannot be read is the update's own error (below).
      {R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":1},"entities":[3]}}]})", ""},
      {R"({"ok":true,"result":[{"update_id":1}, 5]})", "telegram: decoding response: cannot read number as object (field result)"},
      {R"({"ok":true,"result":[{"update_id":1,"message":{"text":"\ud800"}},{"message":{}, "update_id":"\udc00"}]})",
       "telegram: decoding response: not JSON"},
      {R"({"ok":true,"result":[{"update_id":1},{"update_id":"2"}]})",
       "telegram: decoding response: cannot read string as int64 (field update_id)"},
      {R"({"ok":tru,"result":[{"update_id":1}]})", "telegram: decoding response: not JSON"},
      {R"({"ok":true,"result":{"update_id":1,"message":{"text":"\udc00"}}})", "telegram: decoding response: not JSON"},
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
  // An update that cannot be read keeps its update_id and an error; the
  // others of its batch are read as usual.
  auto poison = DecodeGetUpdates(
      R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":5},"text":"ok 1"}},)"
      R"({"update_id":2,"message":{"chat":{"id":5},"text":"lone \ud800 surrogate"}},)"
      R"({"message":{"text":7},"update_id":3},)"
      R"({"update_id":4,"message":{"chat":{"id":5},"text":"ok [4] {\"}"}}]})");
  ASSERT_TRUE(poison) << poison.error().text();
  ASSERT_EQ(poison->size(), 4u);
  EXPECT_EQ((*poison)[0].message->text, "ok 1");
  EXPECT_EQ((*poison)[1].updateID, 2);
  EXPECT_FALSE((*poison)[1].message);
  EXPECT_EQ((*poison)[1].error.text(), "telegram: decoding update 2: not JSON");
  EXPECT_EQ((*poison)[2].updateID, 3);
  EXPECT_EQ((*poison)[2].error.text(), "telegram: decoding update 3: cannot read number as string (field text)");
  EXPECT_TRUE((*poison)[3].error.ok());
  EXPECT_EQ((*poison)[3].message->text, "ok [4] {\"}");
  // A refusal carries retry_after.
  auto limited = DecodeResponse(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
  ASSERT_NE(limited.as<APIError>(), nullptr);
  EXPECT_EQ(limited.as<APIError>()->code, 429);
  EXPECT_EQ(limited.as<APIError>()->retryAfter, 7);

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
