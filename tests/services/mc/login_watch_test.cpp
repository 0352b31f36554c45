// The login plugin's lines as the bot reads them, and the session's dealings
// with it over a real lane.
#include "services/mc/login_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bot/client.h"
#include "data/packetid/packetid.h"
#include "net/packet/packet.h"
#include "services/chatline/talk.h"
#include "services/loginplugin/prompt.h"

namespace {

namespace lp = services::loginplugin;
namespace mc = services::mc;
using namespace std::chrono_literals;

TEST(LoginPluginPrompt, WhatThePluginsSay) {
  struct Case {
    const char* text;
    lp::Said said;
    const char* word = "";  // the prompt's command word
  } cases[] = {
      // AuthMe Reloaded, messages_en.yml (login_msg, reg_msg, login,
      // registered, valid_session, logged_in, wrong_pwd, denied_chat,
      // denied_command, usage_log), and its newer wording.
      {"Please, login with the command \"/login <password>\"", lp::Said::Prompt, "login"},
      {"Please, register to the server with the command \"/register <password> <ConfirmPassword>\"", lp::Said::Prompt,
       "register"},
      {"Please, login with the command: /login <password>", lp::Said::Prompt, "login"},
      {"Successful login!", lp::Said::Success},
      {"Successfully registered!", lp::Said::Success},
      {"Logged-in due to Session Reconnection.", lp::Said::Success},
      {"You're already logged in!", lp::Said::Success},
      {"Wrong password!", lp::Said::WrongPassword},
      {"In order to chat you must be authenticated!", lp::Said::Refusal},
      {"In order to use this command you must be authenticated!", lp::Said::Refusal},
      {"Usage: /login <password>", lp::Said::Prompt, "login"},
      // CatSeedLogin, language.yml (LOGIN_REQUEST with its line break,
      // REGISTER_REQUEST, LOGIN_SUCCESS, REGISTER_SUCCESS, LOGIN_FAIL,
      // LOGIN_FAIL_IF_FORGET, LOGIN_REPEAT).
      {"请输入/l 密码 来登录游戏 \n 如果你从未注册,请换个游戏名!", lp::Said::Prompt, "l"},
      {"你还没有注册,请输入/reg 密码 重复密码 来注册", lp::Said::Prompt, "reg"},
      {"已成功登录!", lp::Said::Success},
      {"注册成功!", lp::Said::Success},
      {"密码错误!", lp::Said::WrongPassword},
      {"密码错误,如果忘记密码需要重置密码请输入/resetpassword forget", lp::Said::WrongPassword},
      {"你已经登录了,不需要再次登录", lp::Said::Success},
      // Other plugins and spellings: letter case, no slash before a
      // placeholder, a word of another script as the argument.
      {"Log in using /LOGIN <password>", lp::Said::Prompt, "login"},
      {"Please login using: login <password>", lp::Said::Prompt, "login"},
      {"请输入 l 密码 登录", lp::Said::Prompt, "l"},
      {"Register with /reg [password] [password]", lp::Said::Prompt, "reg"},
      // Not prompts: other commands that begin alike, the word in a sentence.
      {"Use /lobby to go back", lp::Said::Other},
      {"Type /logout to leave", lp::Said::Other},
      {"Welcome to the login server, Steve", lp::Said::Other},
      {"Steve joined the game", lp::Said::Other},
      {"l is a letter", lp::Said::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const lp::Heard h = lp::Hear(c.text);
    EXPECT_EQ(h.said, c.said);
    if (c.said == lp::Said::Prompt) {
      ASSERT_TRUE(h.prompt);
      EXPECT_EQ(h.prompt->word, c.word);
    }
  }
}

TEST(LoginPluginPrompt, AnswersWithTheNamedWordAndHidesThePassword) {
  const lp::Prompt login{"l", false}, reg{"register", true};
  EXPECT_EQ(lp::Answer(login, "s3cret"), "l s3cret");
  EXPECT_EQ(lp::Answer(reg, "s3cret"), "register s3cret s3cret");
  EXPECT_EQ(lp::Shown(login), "l ***");
  EXPECT_EQ(lp::Shown(reg), "register *** ***");
}

// What left the lane (the password shown as it was sent, to be checked),
// and what the group was told.
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::vector<std::string> told;
  mc::Lane lane{{.chat = [this](std::string_view t, int64_t) { add("chat " + std::string(t)); return base::Error(); },
                 .command = [this](std::string_view t, int64_t) { add("cmd " + std::string(t)); return base::Error(); },
                 .paced = [] { return false; }}};

  void add(std::string s) {
    std::lock_guard l(mu);
    sent.push_back(std::move(s));
    cv.notify_all();
  }
  std::function<void(std::string_view)> post() {
    return [this](std::string_view t) {
      std::lock_guard l(mu);
      told.emplace_back(t);
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return sent;
  }
};

constexpr const char* kLoginPrompt = "Please, login with the command \"/login <password>\"";

// Until the plugin says the bot is in, only the answer leaves; then what
// waited goes, in order. A repeated prompt is not answered again.
TEST(LoginWatch, HoldsTheLaneUntilThePluginLetsTheBotIn) {
  Session s;
  mc::LoginWatch w(s.lane, "s3cret", s.post());
  ASSERT_TRUE(s.lane.Start().ok());
  w.LoggedIn();
  ASSERT_TRUE(s.lane.Say("ann: hello", 30s).ok());
  ASSERT_TRUE(s.lane.Command("tell 0ac1d2c4-1b2e-4a57-9c3d-5e6f7a8b9c0d 欢迎回来！").ok());
  EXPECT_TRUE(w.Heard(kLoginPrompt));
  ASSERT_TRUE(s.waitFor(1));
  EXPECT_TRUE(w.Heard(kLoginPrompt));
  EXPECT_TRUE(w.Heard("In order to chat you must be authenticated!"));
  EXPECT_EQ(s.snapshot(), std::vector<std::string>{"cmd login s3cret"});
  EXPECT_TRUE(w.Heard("Successful login!"));
  ASSERT_TRUE(s.waitFor(3));
  EXPECT_EQ(s.snapshot(), (std::vector<std::string>{"cmd login s3cret", "chat ann: hello",
                                                    "cmd tell 0ac1d2c4-1b2e-4a57-9c3d-5e6f7a8b9c0d 欢迎回来！"}));
  EXPECT_TRUE(s.told.empty());
  // Once in, the plugin's words are game lines like any other.
  EXPECT_FALSE(w.Heard("In order to chat you must be authenticated!"));
  EXPECT_FALSE(w.Heard("Successful login!"));
  // A register prompt after the login (a plugin that wants both) is the
  // other command, answered once.
  EXPECT_TRUE(w.Heard("Please, register to the server with the command \"/register <password> <ConfirmPassword>\""));
  ASSERT_TRUE(s.waitFor(4));
  EXPECT_EQ(s.snapshot().back(), "cmd register s3cret s3cret");
}

// Prompts in a title, a subtitle or the action bar are answered too, and a
// kick with the wrong-password text after the answer is a refusal; the
// disconnect still reaches the handlers after this one.
TEST(LoginWatch, ReadsTitlesActionBarAndTheKick) {
  using data::packetid::ClientboundPacketID;
  for (ClientboundPacketID id : {ClientboundPacketID::ClientboundSetTitleText, ClientboundPacketID::ClientboundSetSubtitleText,
                                 ClientboundPacketID::ClientboundSetActionBarText}) {
    SCOPED_TRACE(static_cast<int>(id));
    Session s;
    mc::LoginWatch w(s.lane, "s3cret", s.post());
    auto c = bot::NewClient();
    w.Listen(*c);
    bool laterHandler = false;
    c->Events.AddListener(bot::PacketHandler{ClientboundPacketID::ClientboundDisconnect, 64, [&](const net::packet::Packet&) {
      laterHandler = true;
      return base::Error("disconnect");
    }});
    ASSERT_TRUE(s.lane.Start().ok());
    w.LoggedIn();
    ASSERT_TRUE(c->Events.handlePacket(net::packet::Marshal(id, chat::Message("/login <password>"))).ok());
    ASSERT_TRUE(s.waitFor(1));
    EXPECT_EQ(s.snapshot(), std::vector<std::string>{"cmd login s3cret"});
    EXPECT_FALSE(c->Events.handlePacket(net::packet::Marshal(ClientboundPacketID::ClientboundDisconnect,
                                                             chat::Message("Wrong password!"))).ok());
    EXPECT_TRUE(laterHandler);
    EXPECT_EQ(s.told, std::vector<std::string>{std::string(mc::kPasswordRefusedLine)});
  }
}

// Long after the login a prompt is no plugin's: a player quoting one is
// relayed, and the bot's password stays with it.
TEST(LoginWatch, LatePromptIsAGameLine) {
  Session s;
  mc::LoginWatch w(s.lane, "s3cret", s.post());
  ASSERT_TRUE(s.lane.Start().ok());
  const auto login = mc::LoginWatch::Clock::now() - mc::LoginWatch::kAnswerWindow - 1s;
  w.LoggedIn(login);
  EXPECT_FALSE(w.Heard("[Member] Steve » type /login <password> to play"));
  ASSERT_TRUE(s.lane.Say("ann: hello", 30s).ok());
  ASSERT_TRUE(s.waitFor(1));
  EXPECT_EQ(s.snapshot(), std::vector<std::string>{"chat ann: hello"});
  EXPECT_TRUE(s.told.empty());
}

// A plugin that takes the answer without a word, or a server without one:
// the lane goes on once no prompt came for a while.
TEST(LoginWatch, QuietPluginReleasesTheLane) {
  Session s;
  mc::LoginWatch w(s.lane, "s3cret", s.post());
  ASSERT_TRUE(s.lane.Start().ok());
  w.LoggedIn(mc::LoginWatch::Clock::now() - mc::LoginWatch::kQuiet + 50ms);
  ASSERT_TRUE(s.lane.Say("ann: hello", 30s).ok());
  ASSERT_TRUE(s.waitFor(1));
  EXPECT_EQ(s.snapshot(), std::vector<std::string>{"chat ann: hello"});
}

// A held /talk line that would wait past its limit is refused as too fast.
TEST(LoginWatch, HeldLineBeyondItsWaitIsRefused) {
  Session s;
  s.lane.Hold(mc::Lane::Clock::now() + 40s);
  EXPECT_TRUE(s.lane.Say("ann: late", 30s, &services::chatline::kTooFast).is(services::chatline::kTooFast));
  EXPECT_TRUE(s.lane.Say("ann: in time", 60s, &services::chatline::kTooFast).ok());
}

TEST(LoginWatch, RefusedPasswordIsToldOnceAndNotTriedAgain) {
  Session s;
  mc::LoginWatch w(s.lane, "s3cret", s.post());
  ASSERT_TRUE(s.lane.Start().ok());
  w.LoggedIn();
  EXPECT_TRUE(w.Heard("请输入/l 密码 来登录游戏"));
  ASSERT_TRUE(s.waitFor(1));
  EXPECT_TRUE(w.Heard("密码错误!"));
  EXPECT_TRUE(w.Heard("请输入/l 密码 来登录游戏"));
  w.Disconnected("Wrong password!");
  ASSERT_TRUE(s.lane.Say("ann: after", 30s).ok());
  ASSERT_TRUE(s.waitFor(2));
  EXPECT_EQ(s.snapshot(), (std::vector<std::string>{"cmd l s3cret", "chat ann: after"}));
  EXPECT_EQ(s.told, std::vector<std::string>{std::string(mc::kPasswordRefusedLine)});
}

// Without a password nothing is answered or held; the group is told once,
// and neither the prompts nor the refusals of the bot's lines are posted.
TEST(LoginWatch, MissingPasswordIsToldOnce) {
  Session s;
  mc::LoginWatch w(s.lane, "", s.post());
  ASSERT_TRUE(s.lane.Start().ok());
  w.LoggedIn();
  ASSERT_TRUE(s.lane.Say("ann: hello", 30s).ok());
  ASSERT_TRUE(s.waitFor(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.Heard(kLoginPrompt));
  EXPECT_TRUE(w.Heard("In order to chat you must be authenticated!"));
  // A wrong-password kick cannot be the bot's: it never answered.
  w.Disconnected("Wrong password!");
  EXPECT_EQ(s.snapshot(), std::vector<std::string>{"chat ann: hello"});
  EXPECT_EQ(s.told, std::vector<std::string>{std::string(mc::kPasswordMissingLine)});
}

}  // namespace
