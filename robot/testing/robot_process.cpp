#include "robot/testing/robot_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quibo::robot::test {
namespace {

std::vector<std::string> WithExecutable(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), QUIBO_ROBOT_EXECUTABLE);
  return arguments;
}

}  // namespace

RobotProcess::RobotProcess(std::vector<std::string> arguments)
    : child_(WithExecutable(std::move(arguments))) {}

std::string RobotProcess::WaitForLine(std::string_view text) {
  const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
  return child_.WaitForLine(holds, kPatience).value_or("");
}

int RobotProcess::WaitUntilListening() {
  const std::string line = WaitForLine("listening on 127.0.0.1:");
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

int RobotProcess::Finish(int signal, std::chrono::seconds patience) {
  if (signal != 0) child_.Signal(signal);
  return child_.WaitForExit(patience).value_or(-1);
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(int port, std::string_view request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string response;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

}  // namespace quibo::robot::test
