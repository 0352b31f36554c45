#include "account/http.h"

#include <cctype>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/curl/global.h"

namespace account {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // An answer of these services is a few kilobytes; anything huge is refused.
  if (out->size() + size * n > (1u << 20)) return 0;
  out->append(p, size * n);
  return size * n;
}

}  // namespace

std::string FormEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<Response> Http::Post(const std::string& url, std::string_view contentType, std::string_view body,
                                  std::string_view bearer) const {
  std::string b(body);
  return call(url, &b, contentType, bearer);
}

base::Result<Response> Http::Get(const std::string& url, std::string_view bearer) const {
  return call(url, nullptr, {}, bearer);
}

void Http::Apply(void* handle) const {
  CURL* c = static_cast<CURL*>(handle);
  if (proxy.url.empty()) {
    // Direct: no variable of the environment opens a proxy route.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    return;
  }
  services::tgbot::UseProxy(c, proxy);
}

base::Result<Response> Http::call(const std::string& url, const std::string* body, std::string_view contentType,
                                  std::string_view bearer) const {
  net::curl::GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Error("account: curl_easy_init failed");
  CURL* c = curl.get();

  std::vector<std::string> lines = {"Accept: application/json", "User-Agent: craftgram"};
  if (body) lines.push_back(fmt::format("Content-Type: {}", contentType));
  if (!bearer.empty()) lines.push_back(fmt::format("Authorization: Bearer {}", bearer));
  curl_slist* list = nullptr;
  for (const std::string& h : lines) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return base::Error("account: out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list);

  Response r;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  Apply(c);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::errorf("{}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace account
