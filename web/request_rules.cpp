/*
 * Applies the text rules around an HTTP request: the agent name, default request header lines,
 * header lines to send, and what a response's headers report. The functions share no state.
 */
#include "web/request_rules.h"

#include "text/primitives.h"
#include "web/header_text.h"
#include "web/url_parts.h"

namespace quibo {
namespace {

// A lone CR or LF turned into a space; "\r\n" pairs are not expected here.
Text WithoutLineBreaks(std::string_view text) {
  Text out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Text AgentFromHeaders(const Text& headers) {
  if (FindText(headers, "User-Agent:", 1, true) == -1) return kDefaultAgent;
  Text agent = TrimSpaces(TextBetween(headers, "User-Agent:", "\r\n"));
  // A value that trims to empty falls back to the text after the headers' first colon.
  if (agent.empty()) agent = HeaderValue(headers);
  return agent;
}

Text WithDefaultHeaderLines(const Text& headers, const Text& url, const Text& cookieText) {
  Text out = headers;
  if (FindText(out, "Referer:") == -1) {
    // Referer is the only line that can start empty text; once it is there, each later line is
    // joined with "\r\n".
    out += out.empty() ? "Referer: " : "\r\nReferer: ";
    out += url;
  }
  if (FindText(out, "Accept:") == -1) out += "\r\nAccept: */*";
  if (FindText(out, "Accept-Language:") == -1) out += "\r\nAccept-Language: zh-cn";
  if (FindText(out, "Content-Type:") == -1) {
    out += "\r\nContent-Type: application/x-www-form-urlencoded";
  }
  // Line breaks in the cookie text become spaces, so it cannot start a header line of its own.
  if (!cookieText.empty()) out += "\r\nCookie: " + WithoutLineBreaks(cookieText);
  return out;
}

TextList HeaderLinesToSend(const Text& headers) {
  TextList lines;
  std::string_view rest = headers;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.push_back(WithoutLineBreaks(line));
    if (end == std::string_view::npos) break;
    // Skips the two bytes of "\r\n": "A: 1\r\n\r\nB: 2" yields "A: 1" and "B: 2", and the empty
    // middle line is dropped.
    rest.remove_prefix(end + 2);
  }
  return lines;
}

ResponseHeaderFindings ReadResponseHeaderLines(const Text& rawHeaders) {
  ResponseHeaderFindings findings;
  for (const Text& line : SplitText(rawHeaders, "\r\n")) {
    if (FindText(line, "Location:") != -1) {
      findings.locationFound = true;
      findings.location = HeaderValue(line);
    }
    if (FindText(line, "Set-Cookie") != -1) {
      // Keeps the text up to the first ";": "Set-Cookie: a=1; Path=/" adds "a=1; ".
      findings.receivedCookies += TrimSpaces(TextBetween(line, "Set-Cookie:", ";"));
      findings.receivedCookies += "; ";
    }
  }
  return findings;
}

bool IsMovedPermanently(const Text& rawHeaders) {
  // "HTTP/1.1 301 Moved Permanently" gives "301"; a status line with another protocol version does
  // not match.
  return TextBetween(rawHeaders, "HTTP/1.1 ", " Moved") == "301";
}

bool NamesUtf8Charset(const Bytes& body, const Text& rawHeaders) {
  const Index inBody = FindBytes(body, "charset=utf-8");
  if (inBody != -1 && inBody < 500) return true;
  return FindText(rawHeaders, "charset=utf-8") != -1;
}

}  // namespace quibo
