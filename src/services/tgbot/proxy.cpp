#include "services/tgbot/proxy.h"

#include <cctype>
#include <utility>

#include <curl/curl.h>

#include <fmt/format.h>

#include "text/percent.h"
#include "text/quote.h"

namespace services::tgbot {
namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool isAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

// The bytes a host may hold as they are: letters, digits, the sub-delimiters,
// the colon and brackets of a port and an IPv6 literal, the unreserved marks,
// and the characters some zone identifiers carry.
bool hostChar(unsigned char c) {
  constexpr std::string_view kMarks = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlnum(c) || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// A host refuses escapes of ASCII bytes other than %25 (the percent sign of
// an IPv6 zone), and every ASCII byte that would need one.
base::Error checkHostPiece(std::string_view piece) {
  if (piece.size() == 3) {
    if (piece[1] < '8' && piece != "%25") {
      return base::Error("invalid URL escape " + text::Quote(piece), &text::kInvalidEscape);
    }
  } else if (auto c = static_cast<unsigned char>(piece[0]); c < 0x80 && !hostChar(c)) {
    return base::Error("invalid character " + text::Quote(piece) + " in host name");
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Validates the host (with its port) and returns it unescaped.
base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Error("invalid port " + text::Quote(colonPort) + " after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return base::Error("invalid port " + text::Quote(colonPort) + " after host");
    }
  }
  return text::PercentDecode(host, {.check = checkHostPiece});
}

base::Error parseAuthority(std::string_view authority, ProxyURL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  std::string_view hp = *host;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.rfind(']');
    u.host = std::string(hp.substr(0, close + 1));
    if (close + 1 < hp.size()) u.port = std::string(hp.substr(close + 2));
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(hp.substr(0, colon));
    u.port = std::string(hp.substr(colon + 1));
  } else {
    u.host = std::string(hp);
  }
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::Error("net/url: invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  auto user = text::PercentDecode(userinfo.substr(0, colon));
  if (!user) return user.error();
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = text::PercentDecode(userinfo.substr(colon + 1));
    if (!pass) return pass.error();
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return {};
}

// The scheme, lower-cased, or none when the text does not start with one.
base::Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

base::Error parse(std::string_view raw, ProxyURL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto err = getScheme(raw, u.scheme, rest); !err.ok()) return err;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = parseAuthority(authority, u); !err.ok()) return err;
  }
  auto path = text::PercentDecode(rest);
  if (!path) return path.error();
  u.path = std::move(*path);
  return {};
}

base::Error parseError(std::string_view raw, const base::Error& cause) {
  return base::Error::wrap("parse " + text::Quote(RedactRawURL(raw)) + ": ", cause);
}

}  // namespace

namespace {

// Where the secret of a raw proxy text lies: whatever stands between its
// scheme (with "//" when it has one; else the start) and its last "@", less
// a user name before the first colon. Empty (npos) when there is no "@".
std::pair<size_t, size_t> secretSpan(std::string_view raw) {
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  size_t start = 0;
  if (size_t colon = raw.find(':'); colon != std::string_view::npos && colon < at && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(raw[0])) != 0;
    for (char c : raw.substr(0, colon)) {
      scheme = scheme && (isAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (scheme) start = colon + 1;
  }
  if (raw.substr(start, 2) == "//") start += 2;
  if (at < start) start = at;
  std::string_view info = raw.substr(start, at - start);
  if (size_t colon = info.find(':'); colon != std::string_view::npos) start += colon + 1;
  return {start, at - start};
}

}  // namespace

std::string RedactRawURL(std::string_view raw) {
  auto [start, n] = secretSpan(raw);
  if (start == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out += kRedacted;
  out += raw.substr(start + n);
  return out;
}

std::string RawURLSecret(std::string_view raw) {
  auto [start, n] = secretSpan(raw);
  if (start == std::string_view::npos) return {};
  return std::string(raw.substr(start, n));
}

std::string ProxyURL::Redacted() const {
  // Without "//" nothing was read as a password: the raw rule masks it.
  if (!opaque.empty()) return RedactRawURL(scheme + ":" + opaque);
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  out += "//";
  if (hasUser) {
    out += user;
    if (hasPassword) {
      out += ':';
      out += kRedacted;
    }
    out += '@';
  }
  out += host;
  if (!port.empty()) out += ":" + port;
  out += path;
  return out;
}

base::Result<ProxyURL> ParseProxyURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  ProxyURL out;
  if (auto err = parse(u, out); !err.ok()) return parseError(u, err);
  if (hash != std::string_view::npos) {
    if (auto frag = text::PercentDecode(raw.substr(hash + 1)); !frag) {
      return parseError(raw, frag.error());
    }
  }
  return out;
}

base::Result<CurlProxy> CurlProxyFor(const ProxyURL& u) {
  CurlProxy p;
  std::string_view defaultPort;
  if (u.scheme == "http") {
    p.type = CURLPROXY_HTTP;
    defaultPort = "80";
  } else if (u.scheme == "https") {
    p.type = CURLPROXY_HTTPS;
    defaultPort = "443";
  } else if (u.scheme == "socks5" || u.scheme == "socks5h") {
    // Names are resolved by the proxy, never here.
    p.type = CURLPROXY_SOCKS5_HOSTNAME;
    defaultPort = "1080";
  } else {
    return base::Error("proxy: unsupported proxy scheme " + text::Quote(u.scheme) +
                       " (want http, https or socks5)");
  }
  if (u.host.empty()) return base::Error("proxy: the proxy URL has no host");
  std::string_view curlScheme =
      p.type == CURLPROXY_SOCKS5_HOSTNAME ? std::string_view("socks5h") : std::string_view(u.scheme);
  p.url = fmt::format("{}://{}:{}", curlScheme, u.host, u.port.empty() ? defaultPort : u.port);
  p.hasUser = u.hasUser;
  p.user = u.user;
  p.password = u.password;
  return p;
}

void UseProxy(void* curl, const CurlProxy& p) {
  CURL* c = static_cast<CURL*>(curl);
  curl_easy_setopt(c, CURLOPT_PROXY, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, p.type);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (p.hasUser) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
  }
}

}  // namespace services::tgbot
