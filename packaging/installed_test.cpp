// quibo installed into a scratch prefix, nothing of the build tree used: the
// installed quibo starts the installed robot, a message typed into its
// window gets the robot's answer, and the transcript (copied through the X
// clipboard, as a user would) holds it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/testing/x11_client.h"
#include "tests/support/child_process.h"

namespace quibo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr xcb_keysym_t kReturn = 0xFF0D;
constexpr xcb_keysym_t kControl = 0xFFE3;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The viewable top-level window of process `pid`, waiting for it to appear.
xcb_window_t WindowOf(xcb_connection_t* c, xcb_window_t root, pid_t pid) {
  const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    const int count = tree ? xcb_query_tree_children_length(tree.get()) : 0;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree.get()) : nullptr;
    for (int i = 0; i < count; ++i) {
      Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      if (!owner || xcb_get_property_value_length(owner.get()) != 4 ||
          *static_cast<uint32_t*>(xcb_get_property_value(owner.get())) !=
              static_cast<uint32_t>(pid)) {
        continue;
      }
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return children[i];
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

void ClickIn(test::X11Client& x11, xcb_window_t window, int x, int y) {
  xcb_connection_t* c = x11.Connection();
  Reply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(
      c,
      xcb_translate_coordinates(c, window, x11.Root(), static_cast<int16_t>(x),
                                static_cast<int16_t>(y)),
      nullptr));
  if (!where) return;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11.Root(), where->dst_x,
                      where->dst_y, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The CLIPBOARD's text as UTF-8, asked for on a connection of its own.
std::string ClipboardText() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::string text;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t requestor = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t property = Atom(c, "QUIBO_TEST_CLIPBOARD");
    xcb_convert_selection(c, requestor, Atom(c, "CLIPBOARD"), Atom(c, "UTF8_STRING"), property,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      Reply<xcb_generic_event_t> event(xcb_poll_for_event(c));
      if (!event) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
          c, xcb_get_property(c, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
          nullptr));
      if (value) {
        text.assign(static_cast<const char*>(xcb_get_property_value(value.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
      }
      break;
    }
  }
  xcb_disconnect(c);
  return text;
}

// The transcript's text: select it all and copy it, as a user would.
std::string TranscriptText(test::X11Client& x11, xcb_window_t window) {
  ClickIn(x11, window, 280, 180);
  x11.Type('a', {kControl});
  x11.Type('c', {kControl});
  return ClipboardText();
}

TEST(InstalledQuibo, StartsItsInstalledRobotAndShowsTheAnswer) {
  std::string pattern = (fs::path(QUIBO_TEST_SCRATCH) / "installed-XXXXXX").string();
  fs::create_directories(QUIBO_TEST_SCRATCH);
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path prefix = pattern;
  const std::string install = std::string("'") + QUIBO_CMAKE + "' --install '" + QUIBO_BUILD_DIR +
                              "' --prefix '" + prefix.string() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  setenv("XDG_CONFIG_HOME", prefix.c_str(), 1);
  unsetenv("QUIBO_SERVICE");

  test::X11Client x11;
  ASSERT_TRUE(x11.Connected());
  const std::string service = "127.0.0.1:" + std::to_string(FreePort());
  test::ChildProcess quibo({(prefix / "bin/quibo").string(), "--service", service});
  const auto started = quibo.WaitForLine(
      [](const std::string& l) { return l.find("started quibo-robot (pid ") != std::string::npos; },
      60s);
  ASSERT_TRUE(started) << quibo.Transcript();
  const pid_t robot = std::stoi(started->substr(started->find("(pid ") + 5));
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(robot) + "/exe", error),
            prefix / "libexec/quibo/quibo-robot")
      << "not the installed robot";
  EXPECT_EQ(quibo.Transcript().find("no topics file"), std::string::npos) << quibo.Transcript();

  const xcb_window_t window = WindowOf(x11.Connection(), x11.Root(), quibo.Pid());
  ASSERT_NE(window, 0u) << quibo.Transcript();
  ClickIn(x11, window, 240, 400);  // the input box
  x11.Type('h');
  x11.Type('i');
  x11.Type(kReturn);

  // The user's entry, then the robot's label and a non-empty answer.
  const std::string robotLabel = "\nQuibo：";
  std::string transcript;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    transcript = TranscriptText(x11, window);
    const auto label = transcript.find(robotLabel);
    if (label != std::string::npos &&
        transcript.find_first_not_of("\r\n", label + robotLabel.size()) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("transcript", transcript);
  EXPECT_NE(transcript.find("屌丝：hi"), std::string::npos) << transcript;
  const auto label = transcript.find(robotLabel);
  ASSERT_NE(label, std::string::npos) << "no answer in the transcript:\n"
                                      << transcript << "\n"
                                      << quibo.Transcript();
  EXPECT_NE(transcript.find_first_not_of("\r\n", label + robotLabel.size()), std::string::npos)
      << "the robot's entry is empty:\n"
      << transcript;

  x11.RequestClose(window);
  EXPECT_EQ(quibo.WaitForExit(30s), std::optional<int>(0)) << quibo.Transcript();
  fs::remove_all(prefix, error);
}

}  // namespace
}  // namespace quibo
