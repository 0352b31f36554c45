// What the Bot API client keeps per curl transfer; shared by the blocking
// calls and the delivery streams' sender.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "net/curl/global.h"
#include "services/tgbot/botapi.h"

namespace services::tgbot {

// A Bot API answer holds at most 100 updates; anything far larger is not one.
inline constexpr std::size_t kMaxBody = 8 << 20;

// The one process-wide libcurl set-up, shared with the game login.
inline void initCurl() { net::curl::GlobalInit(); }

struct Sink {
  std::string body;
  bool tooLarge = false;
};

inline size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > kMaxBody) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

// One easy handle, configured once for the proxy, with its response buffer.
// The url and fields of the transfer in progress live here as well, since
// curl reads them while it runs.
struct BotAPI::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  Sink sink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string url;
  std::string fields;

  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

}  // namespace services::tgbot
