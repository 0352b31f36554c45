// The HTTP calls of the account's sign-in and renewals: direct, or through
// the proxy an admin names for them, never through a proxy the environment
// happens to hold.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "services/tgbot/proxy.h"

namespace account {

struct Response {
  long status = 0;
  std::string body;
};

struct Http {
  // Empty url: direct, whatever http_proxy, https_proxy or all_proxy say.
  services::tgbot::CurlProxy proxy;

  // A POST with the body as given; bearer, when not empty, goes in
  // Authorization. A transport failure is an error; any status is a Response.
  base::Result<Response> Post(const std::string& url, std::string_view contentType, std::string_view body,
                              std::string_view bearer = {}) const;
  base::Result<Response> Get(const std::string& url, std::string_view bearer) const;
  // Puts this route (the proxy, or none at all) on a libcurl handle (CURL*).
  void Apply(void* curl) const;

 private:
  base::Result<Response> call(const std::string& url, const std::string* body, std::string_view contentType,
                              std::string_view bearer) const;
};

// application/x-www-form-urlencoded escaping of one value.
std::string FormEscape(std::string_view v);

}  // namespace account
