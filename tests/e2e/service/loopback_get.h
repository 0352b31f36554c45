// A GET over loopback, straight (no proxy), for endpoints the service serves
// itself such as /metrics.
#pragma once

#include <curl/curl.h>

#include <string>

namespace svc {

// The body, or empty with the error; *status gets the HTTP status (0 when
// there was no answer).
inline std::string loopbackGet(const std::string& url, long* status) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  *status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(c);
  return body;
}

}  // namespace svc
