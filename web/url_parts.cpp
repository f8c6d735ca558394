/*
 * Splits a URL into its scheme test, host, port and path by plain text search with 1-based
 * positions. UrlPort and UrlPath both build on UrlHost.
 */
#include "web/url_parts.h"

#include "text/primitives.h"
#include "web/header_text.h"

namespace quibo {
namespace {

bool StartsWith(const Text& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool IsSecureUrl(const Text& url) {
  return LowerCase(TextLeft(url, 5)) == "https";
}

Text UrlHost(const Text& url, bool domainOnly, bool keepPort) {
  Text s = LowerCase(url);
  // The added '/' gives TextBetween an end marker even when the URL has no path.
  if (s.empty() || s.back() != '/') s += '/';
  if (StartsWith(s, "https://")) {
    s = TextBetween(s, "https://", "/");
  } else {
    if (FindText(s, "http://") == -1) s = "http://" + s;
    s = TextBetween(s, "http://", "/");
  }
  if (domainOnly) {
    const TextList labels = SplitText(s, ".");
    if (labels.size() >= 2) s = JoinText(labels[labels.size() - 2], ".", labels.back());
  }
  if (keepPort) return s;
  const Index colon = FindText(s, ":");
  return colon == -1 ? s : TextLeft(s, colon - 1);
}

int UrlPort(const Text& url) {
  const Text host = UrlHost(url, false, true);
  const Index colon = FindTextReverse(host, ":");
  // For "a.com:8080" (length 10, colon at 6), this takes the last 4 characters, "8080".
  if (colon != -1) return TextToInt(TextRight(host, TextLength(host) - colon));
  return IsSecureUrl(url) ? 443 : 80;
}

Text UrlPath(const Text& url) {
  const Text host = UrlHost(url);
  // The host is looked for after the scheme: a host that also occurs in the
  // scheme's own letters ("http://t/x") must not be found there.
  const Text lower = LowerCase(TextLeft(url, 8));
  const Index from = StartsWith(lower, "https://") ? 9 : StartsWith(lower, "http://") ? 8 : 1;
  const Index a = FindText(url, host, from, true);
  const Index b = FindText(url, "/", a);
  if (b == -1) return "/";
  return TextMid(url, b, TextLength(url) - b + 1);
}

}  // namespace quibo
