// The proxy setting: HTTP_PROXY read as a URL (RFC 3986 with the lenient
// rules and the fixed error texts the settings have always had), and the
// pieces libcurl needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace services::tgbot {

struct ProxyURL {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // host name or address, IPv6 in brackets, no port
  std::string port;    // digits, or empty
  std::string opaque;  // "scheme:rest" without "//": no host at all
  bool hasUser = false;
  std::string user;      // unescaped
  bool hasPassword = false;
  std::string password;  // unescaped
  std::string path;      // unescaped

  // The URL with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses the proxy URL. A failure has the text `parse "<raw>": <reason>`,
// with <raw> quoted by text::Quote and any password in it replaced by
// "xxxxx"; the reasons read "invalid URL escape "%zz"", "missing protocol
// scheme", "net/url: invalid userinfo" and the like, fixed texts that are kept
// word for word.
base::Result<ProxyURL> ParseProxyURL(std::string_view raw);

// The raw text with whatever stands between its scheme (or its start) and
// its last "@" replaced by "xxxxx", a user name before a colon kept; used
// for texts that did not parse and for URLs without "//", whose password
// the parser cannot see (socks5:alice:hunter2@host:1080).
std::string RedactRawURL(std::string_view raw);
// What RedactRawURL replaces (empty: nothing).
std::string RawURLSecret(std::string_view raw);

// What libcurl gets for a parsed proxy: CURLOPT_PROXY, CURLOPT_PROXYTYPE and
// the credentials. Schemes other than http, https, socks5 and socks5h, and a
// URL without a host, are refused: there is never a direct route.
struct CurlProxy {
  std::string url;  // "scheme://host:port", port always present
  long type = 0;    // curl_proxytype
  bool hasUser = false;
  std::string user;
  std::string password;
};
base::Result<CurlProxy> CurlProxyFor(const ProxyURL& u);

// Puts the proxy on a libcurl handle (a CURL*): its URL, type and
// credentials, and no host exempt from it, whatever no_proxy says.
void UseProxy(void* curl, const CurlProxy& p);

}  // namespace services::tgbot
