/*
 * Checks the four URL helpers against one table of urls. Each row gives a url together with the
 * host, the host with its port, the two-label domain, the port and the path expected for it. A
 * second table checks the secure-scheme test on its own.
 */
#include "web/url_parts.h"

#include <gtest/gtest.h>

namespace quibo {
namespace {

// Rows cover an upper-case scheme, a url with no scheme ("a.b"), the empty url, a query right
// after the host (which stays in the host), a port with no digits (port 0), and a dotted address
// whose last two labels give the domain "0.1".
TEST(UrlPartsTest, Cases) {
  const struct {
    Text url;
    Text host, hostWithPort, domain;
    int port;
    Text path;
  } cases[] = {
      {"HTTPS://P.Q.R:8443/x", "p.q.r", "p.q.r:8443", "q.r", 8443, "/x"},
      {"a.b", "a.b", "a.b", "a.b", 80, "/"},
      {"", "", "", "", 80, "/"},
      {"http://a.b?x=1", "a.b?x=1", "a.b?x=1", "a.b?x=1", 80, "/"},
      {"https://a.b/", "a.b", "a.b", "a.b", 443, "/"},
      {"http://a.b:8080/x", "a.b", "a.b:8080", "a.b", 8080, "/x"},
      {"http://a.b:x/", "a.b", "a.b:x", "a.b", 0, "/"},
      {"http://a.b/P/q?x=1", "a.b", "a.b", "a.b", 80, "/P/q?x=1"},
      {"http://a.b", "a.b", "a.b", "a.b", 80, "/"},
      {"http://127.0.0.1:7780/ajax.php", "127.0.0.1", "127.0.0.1:7780", "0.1", 7780, "/ajax.php"},
      {"http://a.b/x#frag ment", "a.b", "a.b", "a.b", 80, "/x#frag ment"},
      {"Http://Www.A.B/Path", "www.a.b", "www.a.b", "a.b", 80, "/Path"},
      // A host whose letters also occur in the scheme is found after it.
      {"http://t/x", "t", "t", "t", 80, "/x"},
      {"https://s:444/q", "s", "s:444", "s", 444, "/q"},
  };
  // Every url goes through all five calls, and each expectation streams the url, so a failing row
  // can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(UrlHost(c.url), c.host) << "url \"" << c.url << "\"";
    EXPECT_EQ(UrlHost(c.url, false, true), c.hostWithPort) << "keepPort, url \"" << c.url << "\"";
    EXPECT_EQ(UrlHost(c.url, true, false), c.domain) << "domainOnly, url \"" << c.url << "\"";
    EXPECT_EQ(UrlPort(c.url), c.port) << "url \"" << c.url << "\"";
    EXPECT_EQ(UrlPath(c.url), c.path) << "url \"" << c.url << "\"";
  }
}

// The bare prefix "https" counts as secure, while "a.b" and the empty text do not.
TEST(UrlPartsTest, SecureUrlIsDecidedByTheFirstFiveBytes) {
  const struct {
    Text url;
    bool secure;
  } cases[] = {{"https://a", true}, {"HTTPS://a", true}, {"http://a", false},
               {"https", true},     {"a.b", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSecureUrl(c.url), c.secure) << "url \"" << c.url << "\"";
}

}  // namespace
}  // namespace quibo
