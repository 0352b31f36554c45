// The Telegram checks, through the service's own Bot API client and the
// configured proxy: getMe (token, name, privacy mode), then the group.
#include <fmt/format.h>

#include "net/dial.h"
#include "services/tgbot/botapi.h"
#include "services/tgbot/tgbot.h"
#include "tool/check.h"

namespace tool::check {
namespace {

namespace tg = services::tgbot;
using namespace std::chrono_literals;

// Shorter than the service's limits: a check must end in seconds.
constexpr auto kRequestLimit = 10s;
constexpr auto kConnectLimit = 5s;
constexpr auto kProxyProbe = 3s;

const tg::APIError* refusal(const base::Error& e) { return e.is(tg::kAPIError) ? e.as<tg::APIError>() : nullptr; }

// "host:port" of the proxy as curl dials it.
std::string proxyAddress(const tg::ProxyURL& u) {
  auto curl = tg::CurlProxyFor(u);
  if (!curl) return u.host;
  const std::string& url = curl->url;
  size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}

// getMe failed without an answer from the Bot API: is the proxy down, or is
// the Bot API out of its reach?
void noAnswer(const tg::ProxyURL& proxy, const base::Error& err, Report& r) {
  const std::string addr = proxyAddress(proxy);
  net::Dialer d;
  d.Timeout = kProxyProbe;
  auto conn = d.DialTCP(net::Context::WithTimeout(kProxyProbe), addr, net::Clock::now() + kProxyProbe);
  if (!conn) {
    r.fail("proxy", fmt::format("nothing accepts connections at {} ({})", addr, OneLine(conn.error().text())),
           "Start the proxy, or correct the host and port in HTTP_PROXY.");
    r.skip("token", "not checked: the proxy is down");
    return;
  }
  (*conn)->Close();
  r.ok("proxy", fmt::format("{} accepts connections", proxy.Redacted()));
  r.fail("Bot API", fmt::format("no answer through the proxy: {}", OneLine(err.text(), 300)),
         fmt::format("Let the proxy reach the Bot API at {} (its allow rules, its own network), or correct "
                     "BOT_API_URL if you set it.",
                     tg::BaseURL()));
}

void group(tg::BotAPI& api, const tg::User& me, const conf::botSettings& s, Report& r) {
  const int64_t id = s.GroupID;
  auto chat = api.GetChat(id);
  if (!chat) {
    const base::Error& e = chat.error();
    if (const tg::ChatMigrated* m = e.as<tg::ChatMigrated>()) {
      r.fail("group", fmt::format("{} became the supergroup {}: posts to the old id are refused", id, m->newID),
             fmt::format("Set GROUP_ID={} in .env (or the environment).", m->newID));
    } else if (const tg::APIError* a = refusal(e); a && a->code == 403) {
      r.fail("group", fmt::format("the bot is not in the group {}: {}", id, OneLine(a->description)),
             "Add the bot to the group again (it was removed, or never added).");
    } else if (a) {
      r.fail("group", fmt::format("getChat {}: {}", id, OneLine(a->description)),
             "Add the bot to the group, and check GROUP_ID (craftgram-tool telegram shows the group's id).");
    } else {
      r.fail("group", fmt::format("getChat {}: {}", id, OneLine(e.text(), 300)),
             "Run the check again; if it fails again, look at the proxy.");
    }
    r.skip("membership", "not checked: the group check failed");
    return;
  }
  r.facts.groupTitle = chat->title;
  r.facts.groupType = chat->type;
  const std::string found = fmt::format("\"{}\" ({}{}), id {}", OneLine(chat->title), chat->type,
                                        chat->isForum ? ", a forum" : "", id);
  if (chat->type == "group" || chat->type == "supergroup") {
    r.ok("group", found);
  } else {
    r.warn("group", found + ": not a group", "Set GROUP_ID to the id of the group the bot should serve.");
  }

  auto member = api.GetChatMember(id, me.id);
  if (!member) {
    const tg::APIError* a = refusal(member.error());
    r.fail("membership", fmt::format("getChatMember: {}", OneLine(a ? a->description : member.error().text(), 300)),
           a && a->code == 403 ? "Add the bot to the group again." : "Run the check again; if it fails again, look at the proxy.");
    return;
  }
  const std::string& st = member->status;
  if (st == "administrator" || st == "creator") {
    r.ok("membership", st);
  } else if (st == "member") {
    r.ok("membership", "member (posts as any member may)");
  } else if (st == "restricted" && member->canSendMessages) {
    r.ok("membership", "restricted, but may send messages");
  } else if (st == "restricted") {
    r.warn("membership", "restricted: the bot may not send messages, so nothing reaches the group",
           "Allow the bot to send messages in the group's permissions, or make it an administrator.");
  } else {
    r.fail("membership", fmt::format("{}: the bot is not in the group", OneLine(st)), "Add the bot to the group again.");
  }

  if (s.GroupTopic == 0) return;
  if (!chat->isForum) {
    r.fail("topic", fmt::format("GROUP_TOPIC is {}, but the group is not a forum", s.GroupTopic),
           "Unset GROUP_TOPIC, or turn topics on in the group.");
    return;
  }
  // A typing notice in the topic: refused when the topic does not exist,
  // and it posts nothing.
  base::Error e = api.SendChatAction(id, s.GroupTopic, "typing");
  if (e.ok()) {
    r.ok("topic", fmt::format("topic {} exists", s.GroupTopic));
  } else if (const tg::APIError* a = refusal(e); a && a->description.find("TOPIC_CLOSED") != std::string::npos) {
    r.warn("topic", fmt::format("topic {} is closed", s.GroupTopic),
           "Reopen the topic, or make the bot an administrator (administrators post in closed topics).");
  } else {
    r.fail("topic", fmt::format("topic {}: {}", s.GroupTopic, OneLine(a ? a->description : e.text(), 300)),
           "Set GROUP_TOPIC to an existing topic's id (the number after the group in a topic's link), or unset it.");
  }
}

}  // namespace

void Telegram(const conf::botSettings& s, bool groupUsable, Report& r) {
  auto proxy = tg::ParseProxyURL(s.HTTPProxy);
  if (!proxy) return;  // the settings check has said why
  const std::string redacted = proxy->Redacted();
  auto api = tg::BotAPI::New({.token = s.BotToken,
                              .baseURL = tg::BaseURL(),
                              .proxy = *proxy,
                              .requestLimit = kRequestLimit,
                              .connectLimit = kConnectLimit});
  auto me = api->GetMe();
  if (!me) {
    const base::Error& e = me.error();
    if (const tg::APIError* a = refusal(e)) {
      if (a->code == 401 || a->code == 404) {
        r.fail("token", fmt::format("the Bot API refused the token: {} {}", a->code, OneLine(a->description)),
               "Copy the bot's token from @BotFather into BOT_TOKEN (a revoked token must be replaced).");
      } else {
        r.fail("token", fmt::format("getMe refused: {} {}", a->code, OneLine(a->description)),
               "Run the check again; if the Bot API keeps refusing, ask @BotFather about the bot.");
      }
    } else {
      noAnswer(*proxy, e, r);
    }
    r.skip("group", "not checked: needs a working proxy and token");
    return;
  }
  r.ok("token", fmt::format("the bot is {} (@{}, id {}), reached through {}", OneLine(me->firstName),
                            OneLine(me->userName), me->id, redacted));
  r.ok("privacy", me->canReadAllGroupMessages
                      ? "off: the bot reads every group message"
                      : "on: the bot sees commands and replies to it, which is all the bridge needs");
  if (!groupUsable) {
    r.skip("group", "not checked: GROUP_ID is not usable");
    return;
  }
  group(*api, *me, s, r);
}

}  // namespace tool::check
