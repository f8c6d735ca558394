// The window's frame under a real EWMH window manager (openbox on the
// test's X server): what the manager allows the window, read back from the
// properties it and the window set.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/platform/chat_window.h"
#include "app/testing/qt_app.h"
#include "app/testing/x11_client.h"
#include "tests/support/child_process.h"

namespace quibo {
namespace {

using namespace std::chrono_literals;
using test::ProcessEventsUntil;

xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return atom;
}

// The 32-bit items of `window`'s property `name`; empty when it is not set.
std::vector<std::uint32_t> Property(xcb_connection_t* connection, xcb_window_t window,
                                    const std::string& name) {
  std::vector<std::uint32_t> items;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(connection,
                             xcb_get_property(connection, 0, window, Atom(connection, name),
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                             nullptr);
  if (reply != nullptr && reply->format == 32) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    items.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  free(reply);
  return items;
}

// _MOTIF_WM_HINTS: flags, functions, decorations, ...
constexpr std::uint32_t kMotifFunctionResize = 0x2;
constexpr std::uint32_t kMotifFunctionMinimize = 0x8;
constexpr std::uint32_t kMotifFunctionMaximize = 0x10;
constexpr std::uint32_t kMotifDecorMinimize = 0x20;
constexpr std::uint32_t kMotifDecorMaximize = 0x40;
constexpr std::uint32_t kMotifDecorTitle = 0x8;
constexpr std::uint32_t kMotifDecorMenu = 0x10;

// openbox on the test's X server for as long as this lives. It counts as
// running once it owns the screen's window-manager selection, which it takes
// before it manages any window. However the test ends, the manager goes and
// the marks it leaves on the root window are cleared: later window tests on
// this server expect none (Qt would hand focus requests to a manager that is
// no longer there).
class WindowManager {
 public:
  explicit WindowManager(test::X11Client& x11)
      : x11_(x11), openbox_({"/usr/bin/openbox", "--sm-disable"}) {}
  ~WindowManager() {
    openbox_.Signal(SIGTERM);
    (void)openbox_.WaitForExit(30s);
    xcb_connection_t* c = x11_.Connection();
    for (const char* mark : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW",
                             "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"}) {
      xcb_delete_property(c, x11_.Root(), Atom(c, mark));
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Whether openbox took the screen within the wait.
  [[nodiscard]] bool WaitUntilRunning() {
    xcb_connection_t* c = x11_.Connection();
    const xcb_atom_t selection = Atom(c, "WM_S0");
    return openbox_.Started() && ProcessEventsUntil([&] {
             xcb_get_selection_owner_reply_t* owner =
                 xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
             const bool owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
             free(owner);
             return owned && !Property(c, x11_.Root(), "_NET_SUPPORTING_WM_CHECK").empty();
           });
  }
  [[nodiscard]] std::string Transcript() const { return openbox_.Transcript(); }

 private:
  test::X11Client& x11_;
  test::ChildProcess openbox_;
};

TEST(WindowFrame, UnderAWindowManagerTheWindowIsNeitherMaximisedNorResized) {
  test::X11Client x11;
  ASSERT_TRUE(x11.Connected());
  xcb_connection_t* c = x11.Connection();
  WindowManager openbox(x11);
  ASSERT_TRUE(openbox.WaitUntilRunning()) << openbox.Transcript();

  ChatWindow window(ChatEvents{.sendRequested = &OnSendRequested});
  const auto id = static_cast<xcb_window_t>(window.winId());
  // On a busy server openbox has been seen to pass over a window mapped just
  // as it settled in; mapping it again lets it take the window up.
  bool managed = false;
  for (int attempt = 0; attempt < 4 && !managed; ++attempt) {
    window.show();
    const auto start = std::chrono::steady_clock::now();
    managed = ProcessEventsUntil([&] {
                return !Property(c, id, "_NET_WM_ALLOWED_ACTIONS").empty() ||
                       std::chrono::steady_clock::now() - start > 10s;
              }) &&
              !Property(c, id, "_NET_WM_ALLOWED_ACTIONS").empty();
    if (!managed) {
      window.hide();
      (void)ProcessEventsUntil([&] { return !window.isVisible(); });
    }
  }
  ASSERT_TRUE(managed) << openbox.Transcript();
  const std::vector<std::uint32_t> allowed = Property(c, id, "_NET_WM_ALLOWED_ACTIONS");
  auto has = [&](const char* action) {
    return std::find(allowed.begin(), allowed.end(), Atom(c, action)) != allowed.end();
  };
  EXPECT_TRUE(has("_NET_WM_ACTION_CLOSE"));
  EXPECT_TRUE(has("_NET_WM_ACTION_MOVE"));
  for (const char* refused :
       {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
    EXPECT_FALSE(has(refused)) << refused;
  }
  // What the window asks of any window manager: a title bar with its menu,
  // no minimise or maximise box, neither function, and no resizing.
  const std::vector<std::uint32_t> motif = Property(c, id, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  const std::uint32_t functions = motif[1], decorations = motif[2];
  EXPECT_EQ(functions & (kMotifFunctionMinimize | kMotifFunctionMaximize), 0u) << functions;
  EXPECT_EQ(decorations & (kMotifDecorMinimize | kMotifDecorMaximize), 0u) << decorations;
  EXPECT_EQ(decorations & (kMotifDecorTitle | kMotifDecorMenu), kMotifDecorTitle | kMotifDecorMenu);
  const std::vector<std::uint32_t> sizeHints = Property(c, id, "WM_NORMAL_HINTS");
  ASSERT_GE(sizeHints.size(), 9u);
  // Minimum (items 5, 6) and maximum (7, 8) are both the client size.
  EXPECT_EQ(sizeHints[5], static_cast<std::uint32_t>(ChatWindow::kClientWidth));
  EXPECT_EQ(sizeHints[6], static_cast<std::uint32_t>(ChatWindow::kClientHeight));
  EXPECT_EQ(sizeHints[7], static_cast<std::uint32_t>(ChatWindow::kClientWidth));
  EXPECT_EQ(sizeHints[8], static_cast<std::uint32_t>(ChatWindow::kClientHeight));
  (void)kMotifFunctionResize;
  window.close();
}

}  // namespace
}  // namespace quibo
