#include "services/tgbot/botapi.h"

#include <array>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "services/tgbot/curl_handle.h"

namespace services::tgbot {
namespace {

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// Ends a polling transfer once the client stops polling.
int stopWhen(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// ---- the client ------------------------------------------------------------

std::shared_ptr<BotAPI> BotAPI::New(Options opts) {
  initCurl();
  return std::shared_ptr<BotAPI>(new BotAPI(std::move(opts)));
}

BotAPI::~BotAPI() = default;

BotAPI::BotAPI(Options opts) : opts_(std::move(opts)), proxy_(CurlProxyFor(opts_.proxy)) {
  while (!opts_.baseURL.empty() && opts_.baseURL.back() == '/') opts_.baseURL.pop_back();
  if (!opts_.proxy.password.empty()) secrets_.push_back(opts_.proxy.password);
}


std::string BotAPI::Mask(std::string_view text) const {
  std::string out(text);
  const std::string& token = opts_.token;
  replaceAll(out, token, kTokenPlaceholder);
  // The token as it looks inside an escaped URL or form.
  if (std::string escaped = QueryEscape(token); escaped != token) {
    replaceAll(out, escaped, kTokenPlaceholder);
  }
  for (const std::string& s : secrets_) {
    replaceAll(out, s, "xxxxx");
    if (std::string escaped = QueryEscape(s); escaped != s) replaceAll(out, escaped, "xxxxx");
  }
  return out;
}

User BotAPI::Self() const {
  std::lock_guard lock(mu_);
  return self_;
}

std::unique_ptr<BotAPI::Handle> BotAPI::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  if (!h->curl) return nullptr;
  CURL* c = h->curl;
  const CurlProxy& p = *proxy_;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  UseProxy(c, p);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectLimit.count()));
  // A connection that a proxy or NAT dropped without a word is found out.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopWhen);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &pollingStopped_);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Without this curl waits for "100 Continue" before sending a large form.
  h->headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h->sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf.data());
  return h;
}

void BotAPI::give(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

std::string BotAPI::urlFor(std::string_view method) const {
  return fmt::format("{}/bot{}/{}", opts_.baseURL, opts_.token, method);
}

base::Error BotAPI::failure(const std::string& url, std::string_view what, const base::Kind* kind) const {
  return base::Error(Mask(fmt::format("Post \"{}\": {}", url, what)), kind);
}

void BotAPI::StopPolling() { pollingStopped_ = true; }

void BotAPI::prepare(Handle& h, std::chrono::milliseconds limit, bool polling) {
  h.sink.body.clear();
  h.sink.tooLarge = false;
  h.errbuf[0] = '\0';
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, polling ? 0L : 1L);
  curl_easy_setopt(h.curl, CURLOPT_URL, h.url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, h.fields.c_str());
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(h.fields.size()));
}

base::Error BotAPI::conclude(Handle& h, int code, const std::function<base::Error(std::string_view)>& decode) {
  auto rc = static_cast<CURLcode>(code);
  base::Error err;
  if (h.sink.tooLarge) {
    err = failure(h.url, "response body too large", &kTransportError);
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && pollingStopped_) {
    err = failure(h.url, "polling stopped", &kPollingStopped);
  } else if (rc != CURLE_OK) {
    err = failure(h.url, h.errbuf[0] ? h.errbuf.data() : curl_easy_strerror(rc), &kTransportError);
  } else {
    err = decode(std::string_view(h.sink.body));
    if (!err.ok() && !err.is(kAPIError)) {
      long status = 0;
      curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
      err = failure(h.url, fmt::format("HTTP {}: {}", status, err.text()), &kTransportError);
    } else if (!err.ok()) {
      std::string masked = Mask(err.text());
      if (masked != err.text()) err = base::Error(std::move(masked), &kAPIError).with(*err.as<APIError>());
    }
  }
  if (h.sink.body.capacity() > kMaxBody / 8) {
    h.sink.body = std::string();  // a rare huge buffer is not kept in the pool
  }
  return err;
}

base::Error BotAPI::post(std::string_view method, Form form,
                         const std::function<base::Error(std::string_view)>& decode,
                         std::chrono::milliseconds limit, bool polling) {
  std::string url = urlFor(method);
  if (polling && pollingStopped_) return failure(url, "polling stopped", &kPollingStopped);
  if (!proxy_) return failure(url, proxy_.error().text(), &kTransportError);
  std::unique_ptr<Handle> h = take();
  if (!h) return failure(url, "cannot create a curl handle", &kTransportError);
  h->url = std::move(url);
  h->fields = EncodeForm(std::move(form));
  prepare(*h, limit, polling);
  base::Error err = conclude(*h, curl_easy_perform(h->curl), decode);
  give(std::move(h));
  return err;
}

base::Result<User> BotAPI::GetMe() {
  base::Result<User> me = fetch("getMe", {}, DecodeGetMe);
  if (!me) return me.error();
  std::lock_guard lock(mu_);
  self_ = *me;
  return me;
}

base::Result<std::vector<Update>> BotAPI::GetUpdates(int64_t offset, int timeoutSeconds) {
  Form form{{"timeout", std::to_string(timeoutSeconds)}, {"allowed_updates", R"(["message"])"}};
  if (offset != 0) form.emplace_back("offset", std::to_string(offset));
  std::vector<Update> updates;
  base::Error err = post("getUpdates", std::move(form), [&](std::string_view body) {
    auto u = DecodeGetUpdates(body);
    if (!u) return u.error();
    updates = std::move(*u);
    return base::Error();
  }, std::chrono::seconds(timeoutSeconds) + opts_.pollGrace, true);
  if (!err.ok()) return err;
  return updates;
}

base::Error BotAPI::ConfirmUpdates(int64_t offset, std::chrono::milliseconds limit) {
  Form form{{"timeout", "0"}, {"limit", "1"}, {"allowed_updates", R"(["message"])"}, {"offset", std::to_string(offset)}};
  if (limit <= std::chrono::milliseconds::zero() || limit > opts_.requestLimit) limit = opts_.requestLimit;
  return post("getUpdates", std::move(form), DecodeResponse, limit);
}

Form BotAPI::sendMessageForm(int64_t chatID, std::string text, int64_t threadID) {
  Form form{{"entities", "null"}};
  if (chatID != 0) form.emplace_back("chat_id", std::to_string(chatID));
  if (!text.empty()) form.emplace_back("text", std::move(text));
  // The General topic takes no thread id: Telegram refuses id 1.
  if (threadID > 1) form.emplace_back("message_thread_id", std::to_string(threadID));
  return form;
}

base::Error BotAPI::SendMessage(int64_t chatID, std::string_view text, int64_t threadID) {
  return post("sendMessage", sendMessageForm(chatID, std::string(text), threadID), DecodeResponse,
              opts_.requestLimit);
}

}  // namespace services::tgbot
