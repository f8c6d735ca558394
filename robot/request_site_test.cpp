// Whom a robot on TCP answers: the rules on their own, then the real robot
// with an engine of our own on loopback that counts what reaches it.
#include "robot/request_site.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot/testing/robot_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_folder.h"
#include "text/percent.h"

namespace quibo::robot {
namespace {

TEST(SiteRefusal, AnswersItsOwnNamesAndAllowedOnesAndNoWebPage) {
  // The arguments are the listening address, port, allowed hosts and allowed origins. The table
  // expects "quibo_robots", given without a port, to be answered with any port (7781 too).
  // "chat.example.org:8443" matches only with that port: bare "chat.example.org" and ":7780" are
  // refused.
  const SiteRules rules = SiteRulesFor("127.0.0.1", 7780, {"quibo_robots", "chat.example.org:8443"},
                                       {"https://chat.example.org"});
  // A null field leaves that header out of the head altogether, which is not the same as an empty
  // value. A null Host expects "no Host header", while "" expects a refusal that quotes the empty
  // value.
  const struct {
    const char* host;  // nullptr: no Host line
    const char* origin;
    const char* fetchSite;
    const char* refusal;  // a part of the reason; nullptr: answered
  } cases[] = {
      {"127.0.0.1:7780", nullptr, nullptr, nullptr},
      {"localhost:7780", nullptr, nullptr, nullptr},
      {"LocalHost:7780", nullptr, nullptr, nullptr},
      {"[::1]:7780", nullptr, nullptr, nullptr},
      {"127.0.0.1", nullptr, nullptr, nullptr},  // the port left out, as for port 80
      {"localhost", nullptr, nullptr, nullptr},
      {"quibo_robots", nullptr, nullptr, nullptr},
      {"quibo_robots:7781", nullptr, nullptr, nullptr},
      {"chat.example.org:8443", nullptr, nullptr, nullptr},
      {"127.0.0.1:7780", nullptr, "none", nullptr},
      {"127.0.0.1:7780", nullptr, "same-origin", nullptr},
      {"127.0.0.1:7780", "https://chat.example.org", "cross-site", nullptr},
      {"127.0.0.1:7780", "HTTPS://Chat.Example.org", "same-site", nullptr},
      {nullptr, nullptr, nullptr, "no Host header"},
      {"", nullptr, nullptr, "Host \"\" is not"},
      {":7780", nullptr, nullptr, "Host \":7780\" is not"},
      {"evil.example:7780", nullptr, nullptr, "Host \"evil.example:7780\" is not"},
      {"evil.example", nullptr, nullptr, "Host \"evil.example\" is not"},
      {"127.0.0.1:7781", nullptr, nullptr, "Host \"127.0.0.1:7781\" is not"},
      {"localhost:", nullptr, nullptr, "is not this robot's"},
      {"localhost:7780x", nullptr, nullptr, "is not this robot's"},
      {"::1:7780", nullptr, nullptr, "is not this robot's"},
      {"[::1", nullptr, nullptr, "is not this robot's"},
      {"chat.example.org", nullptr, nullptr, "is not this robot's"},
      {"chat.example.org:7780", nullptr, nullptr, "is not this robot's"},
      {"localhost.evil.example:7780", nullptr, nullptr, "is not this robot's"},
      {"127.0.0.1:7780", "https://evil.example", "cross-site", "Origin \"https://evil.example\""},
      {"127.0.0.1:7780", "null", nullptr, "Origin \"null\" is not allowed"},
      {"127.0.0.1:7780", "", nullptr, "Origin \"\" is not allowed"},
      {"127.0.0.1:7780", "https://chat.example.org:444", nullptr, "is not allowed"},
      {"127.0.0.1:7780", nullptr, "cross-site", "Sec-Fetch-Site \"cross-site\""},
      {"127.0.0.1:7780", nullptr, "same-site", "Sec-Fetch-Site \"same-site\""},
      {"127.0.0.1:7780", nullptr, "", "Sec-Fetch-Site \"\""},
  };
  // Each row starts from a fresh SiteHead, so no header carries over from the row before.
  for (const auto& c : cases) {
    SiteHead head;
    // hostLines and originLines count the header's lines; they are set to 1 only when the header
    // is present, so rows with nullptr test absence.
    if (c.host != nullptr) {
      head.hostLines = 1;
      head.host = c.host;
    }
    if (c.origin != nullptr) {
      head.originLines = 1;
      head.origin = c.origin;
    }
    // Sec-Fetch-Site has no line count in SiteHead; only its value is set.
    if (c.fetchSite != nullptr) head.fetchSite = c.fetchSite;
    // An empty optional means the request is answered; a value is the reason it is refused.
    const auto refusal = SiteRefusal(head, rules);
    const std::string what = std::string("Host ") + (c.host ? c.host : "(none)") + ", Origin " +
                             (c.origin ? c.origin : "(none)");
    if (c.refusal == nullptr) {
      // gtest evaluates the streamed message only when the check fails, that is when `refusal`
      // holds a value, so the dereference is never of an empty optional.
      EXPECT_FALSE(refusal) << what << ": " << *refusal;
    } else {
      // ASSERT stops this test before the find below could dereference an empty optional.
      ASSERT_TRUE(refusal) << what;
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << what << ": " << *refusal;
    }
  }
}

TEST(SiteRefusal, TakesTheAddressAConnectionCameInOnAsTheRobots) {
  const SiteRules anyAddress = SiteRulesFor("0.0.0.0", 7780, {}, {});
  SiteHead head{.hostLines = 1, .host = "192.0.2.7:7780"};
  EXPECT_FALSE(SiteRefusal(head, anyAddress, [] { return std::string("192.0.2.7"); }));
  EXPECT_TRUE(SiteRefusal(head, anyAddress, [] { return std::string("192.0.2.8"); }));
  head.host = "[2001:db8::1]:7780";
  EXPECT_FALSE(SiteRefusal(head, anyAddress, [] { return std::string("[2001:db8::1]"); }));
  // A name is never looked up as an address: it could be rebound.
  head.host = "robot.example:7780";
  EXPECT_TRUE(SiteRefusal(head, anyAddress, [] { return std::string("robot.example"); }));
  // The address --listen names is the robot's, bracketed or not.
  head.host = "[::1]:7780";
  // A listen address given unbracketed ("::1") still matches the bracketed Host "[::1]:7780".
  EXPECT_FALSE(SiteRefusal(head, SiteRulesFor("::1", 7780, {}, {})));
  head.host = "myhost:7780";
  // The listen name "MyHost" matches Host "myhost:7780", so the comparison ignores case.
  EXPECT_FALSE(SiteRefusal(head, SiteRulesFor("MyHost", 7780, {}, {})));
}

// Two Host lines are refused even when the Host kept is allowed. With checkHost off, as on a unix
// socket, any Host passes, even evil.example, but Origin is still checked. An Origin not on the
// list is refused, and two Origin lines are refused even after that origin is allowed.
TEST(SiteRefusal, RefusesTwoHostsOrOriginsAndLooksAtNoHostOnAUnixSocket) {
  SiteRules rules = SiteRulesFor("127.0.0.1", 7780, {}, {});
  SiteHead head{.hostLines = 2, .host = "127.0.0.1:7780"};
  EXPECT_TRUE(SiteRefusal(head, rules));
  rules.checkHost = false;
  EXPECT_FALSE(SiteRefusal(head, rules));
  head = SiteHead{.hostLines = 1, .host = "evil.example"};
  EXPECT_FALSE(SiteRefusal(head, rules));
  head.originLines = 1;
  head.origin = "https://evil.example";
  EXPECT_TRUE(SiteRefusal(head, rules));
  head.originLines = 2;
  rules.origins = {"https://evil.example"};
  EXPECT_TRUE(SiteRefusal(head, rules));
}

// The same inputs go to both parsers. The host form lowercases the name and keeps the port, and it
// refuses ports above 65535, blanks and user@. The origin form needs http or https, a host and no
// path. "null" passes as a host but is refused as an origin.
TEST(AllowedSiteValues, KeepHostsAndOriginsInLowerCaseAndRefuseTheRest) {
  const struct {
    const char* value;
    const char* host;    // as AllowedHostValue keeps it; nullptr: refused
    const char* origin;  // as AllowedOriginValue keeps it; nullptr: refused
  } cases[] = {
      {"Chat.Example.org", "chat.example.org", nullptr},
      {"quibo_robots:7781", "quibo_robots:7781", nullptr},
      {"[::1]:7780", "[::1]:7780", nullptr},
      {"https://Chat.Example.org", nullptr, "https://chat.example.org"},
      {"http://127.0.0.1:8080", nullptr, "http://127.0.0.1:8080"},
      {"https://chat.example.org/", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"ftp://chat.example.org", nullptr, nullptr},
      {"null", "null", nullptr},
      {"", nullptr, nullptr},
      {":7780", nullptr, nullptr},
      {"a b", nullptr, nullptr},
      {"user@host", nullptr, nullptr},
      {"host:99999", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto host = AllowedHostValue(c.value);
    const auto origin = AllowedOriginValue(c.value);
    EXPECT_EQ(host.value_or("(refused)"), c.host ? c.host : "(refused)") << c.value;
    EXPECT_EQ(origin.value_or("(refused)"), c.origin ? c.origin : "(refused)") << c.value;
  }
}

// The requests a web page, a rebound name or a stray client sends, and
// those of quibo and a front: the refused ones get 403, one log line with
// the reason, and never reach the engine; the others are answered by it.
TEST(RobotOnTcp, RefusesWhatIsNotForItBeforeItReachesTheEngine) {
  // The engine on loopback replies with one chat completion whose content is "engine-answer", so a
  // 200 carrying those words proves that the engine answered it.
  quibo::test::LoopbackServer engine(quibo::test::ReplyInTurn({quibo::test::OkReply(
      R"({"choices":[{"message":{"role":"assistant","content":"engine-answer"}}]})",
      "Content-Type: application/json\r\n")}));
  // A robot.conf in a temporary folder supplies allow_origin, while the hosts come from the
  // command line in both the "--allow-host NAME" and the "--allow-host=NAME" forms.
  quibo::test::TestFolder home;
  std::filesystem::create_directories(home.Path("quibo"));
  std::ofstream(home.Path("quibo/robot.conf")) << "allow_origin = https://chat.example.org\n";
  setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
  test::RobotProcess robot({"--listen", "127.0.0.1:0", "--engine", engine.Url("/"), "--model", "m",
                            "--allow-host", "quibo_robots", "--allow-host=Front.Example:8443"});
  // Unset once the robot has been started, so that later tests in this process do not read this
  // folder's settings.
  unsetenv("XDG_CONFIG_HOME");
  const int port = robot.WaitUntilListening();
  ASSERT_GT(port, 0) << robot.Output();
  const std::string p = std::to_string(port);
  // Every case sends the same form body, so only the head decides between 403 and 200.
  const std::string body = "para=" + PercentEncode("tell me about the sea");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // Host "front.example:8443" is expected to be answered although "Front.Example:8443" was
  // allowed, and "quibo_robots" with no port is answered too.
  const struct {
    std::string head;     // header lines after the request line
    std::string refusal;  // in the log line; empty: answered
  } cases[] = {
      {"Host: 127.0.0.1:" + p +
           "\r\nOrigin: https://evil.example\r\n"
           "Sec-Fetch-Site: cross-site\r\n" +
           form,
       "refused: Origin \"https://evil.example\""},
      {"Host: evil.example:" + p + "\r\n" + form, "refused: Host \"evil.example:" + p + "\""},
      {"Host: \r\n" + form, "refused: Host \"\""},
      {"Host: :" + p + "\r\n" + form, "refused: Host \":" + p + "\""},
      {form, "refused: no Host header"},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n" + form, "more than one Host"},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n", "Sec-Fetch-Site"},
      {"Host: 127.0.0.1:" + p + "\r\n" + form, ""},
      {"Host: localhost:" + p + "\r\n", ""},
      {"Host: [::1]:" + p + "\r\n", ""},
      {"Host: quibo_robots\r\n", ""},
      {"Host: front.example:8443\r\n", ""},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n", ""},
      {"Host: 127.0.0.1:" + p +
           "\r\nOrigin: https://chat.example.org\r\n"
           "Sec-Fetch-Site: cross-site\r\n" +
           form,
       ""},
  };
  // These counts are checked against the engine's request count and the log lines after the robot
  // stops.
  int answered = 0, refused = 0;
  for (const auto& c : cases) {
    // Each exchange uses its own connection closed by "Connection: close". Waiting for that
    // request's log line before sending the next keeps requests and lines in step.
    const std::string response = quibo::test::RawExchange(
        port, "POST /ajax.php HTTP/1.1\r\n" + c.head + "Connection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string line = robot.WaitForLine(" POST /ajax.php ");
    if (!c.refusal.empty()) {
      ++refused;
      // A refused request must get 403 both on the wire and in its log line, and the line must
      // carry the reason.
      EXPECT_TRUE(response.starts_with("HTTP/1.1 403 ")) << c.head << "\n" << response;
      EXPECT_NE(line.find(" 403 "), std::string::npos) << c.head << "\n" << line;
      EXPECT_NE(line.find(c.refusal), std::string::npos) << c.head << "\n" << line;
    } else {
      ++answered;
      // An answered request's body must hold the percent-encoded engine answer, not one from the
      // robot's rules.
      EXPECT_TRUE(response.starts_with("HTTP/1.1 200 ")) << c.head << "\n" << response;
      EXPECT_NE(response.find(PercentEncode("engine-answer")), std::string::npos) << response;
      EXPECT_NE(line.find(" 200 "), std::string::npos) << c.head << "\n" << line;
    }
  }
  // The robot must exit 0 on SIGTERM. Only then is the engine's request count compared, so that it
  // equals the answered cases and no refused request reached the engine.
  EXPECT_EQ(robot.Finish(SIGTERM), 0) << robot.Output();
  EXPECT_EQ(static_cast<int>(engine.Requests().size()), answered);
  // One line per request, no more: the refusal is said in the request's line alone.
  const std::string output = robot.Output();
  // Counts the non-overlapping matches of `pattern` anywhere in the robot's output.
  const auto count = [&](const std::regex& pattern) {
    return std::distance(std::sregex_iterator(output.begin(), output.end(), pattern),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count(std::regex(R"(Z 127\.0\.0\.1:\d+ POST /ajax\.php 403 \S+ refused: )")), refused)
      << output;
  // The word "refused" appears exactly once per refused request, so no second line repeats a
  // refusal.
  EXPECT_EQ(count(std::regex("refused")), refused) << output;
  EXPECT_EQ(count(std::regex(R"(POST /ajax\.php 200 )")), answered) << output;
}

}  // namespace
}  // namespace quibo::robot
