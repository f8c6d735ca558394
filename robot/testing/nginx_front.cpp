/*
 * Runs nginx for tests inside a private prefix folder. FindNginx locates the program.
 * NginxMainConfig builds a whole configuration that writes only under the prefix. RobotsFront
 * rewrites the repository's front site so it listens on a test port and forwards to the test's
 * robots. StartNginx writes the configuration, launches nginx in the foreground and returns it
 * only once WaitUntilAccepting sees the port take connections.
 */
#include "robot/testing/nginx_front.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback_client.h"

namespace quibo::robot::test {
namespace {

using Clock = std::chrono::steady_clock;

// Probes by opening a loopback connection and closing it at once; nothing is sent.
bool Accepts(int port) {
  const int fd = quibo::test::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// `text` with its one occurrence of `from` put as `to`; empty when `from`
// occurs other than once.
std::string ReplacedOnce(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // A missing `from` and a repeated one both give empty. For example, replacing "a" in "banana"
  // gives "" because a second match starts at index 3.
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return {};
  return text.replace(at, from.size(), to);
}

}  // namespace

std::string FindNginx() {
  // /usr/sbin/nginx is tried first, then each PATH directory in order. Empty PATH entries are
  // skipped rather than read as the current directory.
  std::vector<std::string> places = {"/usr/sbin/nginx"};
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) places.push_back(dir + "/nginx");
    }
  }
  for (const std::string& place : places) {
    if (access(place.c_str(), X_OK) == 0) return place;
  }
  return {};
}

bool WaitUntilAccepting(quibo::test::ChildProcess& process, int port,
                        std::chrono::seconds patience) {
  // Looked at again every few milliseconds; the loop ends as soon as it accepts.
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    // A process that has exited can never start accepting, so the wait ends at once instead of
    // using up the whole patience.
    if (!process.Running()) return false;
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string NginxMainConfig(const std::filesystem::path& prefix, std::string_view http) {
  const std::string dir = prefix.string();
  std::ostringstream out;
  // Debian's stock settings for a small server, with every path it writes
  // moved into `prefix`; the access log stays on, as it is on such servers.
  out << "worker_processes auto;\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events { worker_connections 768; }\n"
      << "http {\n"
      << "  sendfile on;\n"
      << "  tcp_nopush on;\n"
      << "  default_type text/plain;\n"
      << "  access_log " << dir << "/access.log;\n"
      << "  client_body_temp_path " << dir << "/client_body;\n"
      << "  proxy_temp_path " << dir << "/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/scgi;\n"
      << http << "\n"
      << "}\n";
  return out.str();
}

std::string RobotsFrontFile() {
  std::ifstream in(QUIBO_ROBOT_NGINX_FRONT);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RobotsFront(std::string_view site, int port, const std::vector<int>& robotPorts,
                        std::string_view upstream) {
  std::string servers;
  // Joins server lines with a newline and four spaces, the indentation of the pair being replaced.
  // Ports {9001, 9002} give two server lines in that order.
  for (int robot : robotPorts) {
    servers += (servers.empty() ? "" : "\n    ") + std::string("server 127.0.0.1:") +
               std::to_string(robot) + ";";
  }
  // Once a step returns empty, the later ReplacedOnce calls find nothing in it and stay empty. So
  // any one missing line makes the whole result empty.
  std::string text = ReplacedOnce(std::string(site), "listen 127.0.0.1:7780;",
                                  "listen 127.0.0.1:" + std::to_string(port) + ";");
  text =
      ReplacedOnce(std::move(text), "server 127.0.0.1:7781;\n    server 127.0.0.1:7782;", servers);
  text = ReplacedOnce(std::move(text), "upstream quibo_robots {",
                      "upstream " + std::string(upstream) + " {");
  return ReplacedOnce(std::move(text), "proxy_pass http://quibo_robots;",
                      "proxy_pass http://" + std::string(upstream) + ";");
}

std::unique_ptr<quibo::test::ChildProcess> StartNginx(const std::string& nginx,
                                                      const std::filesystem::path& prefix,
                                                      const std::string& config, int port) {
  const std::filesystem::path file = prefix / "nginx.conf";
  // The temporary stream writes and closes the file before nginx is started to read it.
  std::ofstream(file) << config;
  // The prefix gets a trailing slash, and -e sends early startup errors to the prefix's error.log.
  // "daemon off;" keeps nginx in the foreground as this child, so ChildProcess can watch and stop
  // it.
  auto process = std::make_unique<quibo::test::ChildProcess>(
      std::vector<std::string>{nginx, "-p", prefix.string() + "/", "-c", file.string(), "-e",
                               (prefix / "error.log").string(), "-g", "daemon off;"},
      quibo::test::ChildOptions{.outputFile = prefix / "nginx.out", .stopSignal = SIGQUIT});
  if (WaitUntilAccepting(*process, port, std::chrono::seconds(30))) return process;
  // A start that never accepted is still stopped, so no nginx is left running.
  process->Stop(std::chrono::seconds(10));
  return nullptr;
}

}  // namespace quibo::robot::test
