#include "services/tgbot/proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace services::tgbot {
namespace {

TEST(ProxyURL, AcceptsLenientForms) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080", "", ""},
      {"HTTPS://proxy.example:443/", "https", "proxy.example", "443", "", ""},
      {"socks5://u:p%40ss@localhost:1080", "socks5", "localhost", "1080", "u", "p@ss"},
      {"socks5h://[::1]:1080", "socks5h", "[::1]", "1080", "", ""},
      {"http://user@127.0.0.1", "http", "127.0.0.1", "", "user", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseProxyURL(c.raw);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
  // A host and port without "//" is a scheme with an opaque rest.
  auto opaque = ParseProxyURL("localhost:3128");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "3128");
  EXPECT_EQ(opaque->host, "");
}

TEST(ProxyURL, RefusesWithFixedTextsAndNoPassword) {
  struct Case {
    const char* raw;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"http://127.0.0.1:80a", "parse \"http://127.0.0.1:80a\": invalid port \":80a\" after host"},
      {"http://pro xy:1", "parse \"http://pro xy:1\": invalid character \" \" in host name"},
      {"http://[::1:1080", "parse \"http://[::1:1080\": missing ']' in host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h:1\n", "parse \"http://h:1\\n\": net/url: invalid control character in URL"},
      {"http://u:se cret@h:1", "parse \"http://u:xxxxx@h:1\": net/url: invalid userinfo"},
      {"9u:secret@1.2.3.4:80", "parse \"9u:xxxxx@1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://u:p%zz@h:1", "parse \"http://u:xxxxx@h:1\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseProxyURL(c.raw);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), c.text);
  }
}

TEST(ProxyURL, CurlGetsTheKindPortAndCredentials) {
  struct Case {
    const char* raw;
    const char* url;
    long type;
  };
  const Case cases[] = {
      {"http://127.0.0.1", "http://127.0.0.1:80", CURLPROXY_HTTP},
      {"https://127.0.0.1", "https://127.0.0.1:443", CURLPROXY_HTTPS},
      // Both SOCKS5 spellings leave name resolution to the proxy.
      {"socks5://localhost", "socks5h://localhost:1080", CURLPROXY_SOCKS5_HOSTNAME},
      {"socks5h://[::1]:9", "socks5h://[::1]:9", CURLPROXY_SOCKS5_HOSTNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = CurlProxyFor(*ParseProxyURL(c.raw));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->url, c.url);
    EXPECT_EQ(p->type, c.type);
    EXPECT_FALSE(p->hasUser);
  }
  auto withUser = CurlProxyFor(*ParseProxyURL("http://a%3Ab:c%2Fd@127.0.0.1:3128"));
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->url, "http://127.0.0.1:3128");  // credentials never in the URL
  EXPECT_EQ(withUser->user, "a:b");
  EXPECT_EQ(withUser->password, "c/d");

  // Never a direct route: no proxy, an unknown kind or no host is an error.
  for (const char* raw : {"", "localhost:3128", "ftp://127.0.0.1:21", "http:///path"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(CurlProxyFor(*ParseProxyURL(raw)));
  }
}

}  // namespace
}  // namespace services::tgbot
