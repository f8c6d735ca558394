/*
 * Drives the real program's window from a test: it finds the top-level window whose _NET_WM_PID
 * matches a process, fakes clicks and keys through XTest, and reads a box's text by selecting all,
 * copying and asking the CLIPBOARD owner for UTF-8. TypeIntoInputBox loops over clear, type and
 * read back until the box holds what was typed.
 */
#include "app/testing/program_window.h"

#include <unistd.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/platform/xcb_owned.h"

namespace quibo::test {
namespace {

using namespace std::chrono_literals;

constexpr xcb_keysym_t kControl = 0xFFE3;
constexpr xcb_keysym_t kBackSpace = 0xFF08;

template <typename T>
using Reply = x11::XcbOwned<T>;

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  // A failed intern gives XCB_ATOM_NONE. Lookups with it then simply find nothing.
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool IsViewableWindowOf(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pidAtom, pid_t pid) {
  Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // _NET_WM_PID must be exactly one 4-byte CARDINAL equal to the pid. A missing or odd-sized
  // property rejects the window.
  if (!owner || xcb_get_property_value_length(owner.get()) != 4 ||
      *static_cast<uint32_t*>(xcb_get_property_value(owner.get())) != static_cast<uint32_t>(pid)) {
    return false;
  }
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The text of `property` on `requestor` once the selection owner has set it.
std::string AwaitSelection(xcb_connection_t* c, xcb_window_t requestor, xcb_atom_t property) {
  // Polls every 10 ms for at most 10 seconds. Giving up yields "".
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Reply<xcb_generic_event_t> event(xcb_poll_for_event(c));
    if (!event) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Masking with 0x7F clears the bit X sets on events sent by another client, which
    // SelectionNotify from the owner carries.
    if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
    Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
        c, xcb_get_property(c, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
        nullptr));
    // A failed read and a timed-out wait both give "", the same as an empty clipboard.
    if (!value) return "";
    return {static_cast<const char*>(xcb_get_property_value(value.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(value.get()))};
  }
  return "";
}

}  // namespace

xcb_window_t WindowOfProcess(X11Client& x11, pid_t pid) {
  xcb_connection_t* c = x11.Connection();
  const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, x11.Root()), nullptr));
    // A failed tree query counts as no children, and the search just retries.
    const int count = tree ? xcb_query_tree_children_length(tree.get()) : 0;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree.get()) : nullptr;
    for (int i = 0; i < count; ++i) {
      if (IsViewableWindowOf(c, children[i], pidAtom, pid)) return children[i];
    }
    // Windows are scanned again every 20 ms until a matching viewable one appears or 60 seconds
    // pass.
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

void ClickIn(X11Client& x11, xcb_window_t window, int x, int y) {
  xcb_connection_t* c = x11.Connection();
  Reply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(
      c,
      xcb_translate_coordinates(c, window, x11.Root(), static_cast<int16_t>(x),
                                static_cast<int16_t>(y)),
      nullptr));
  // If translation fails, no input is faked.
  if (!where) return;
  // The pointer moves to the point in root coordinates first, so the button 1 press and release
  // land there.
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11.Root(), where->dst_x,
                      where->dst_y, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // A reply-bearing request forces the server to process the faked input before this returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

std::string ClipboardText() {
  // Uses a connection of its own, which is disconnected whether or not it opened.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::string text;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t requestor = xcb_generate_id(c);
    // A 1x1 input-only window serves as the requestor that the selection owner writes to.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t property = Atom(c, "QUIBO_TEST_CLIPBOARD");
    xcb_convert_selection(c, requestor, Atom(c, "CLIPBOARD"), Atom(c, "UTF8_STRING"), property,
                          XCB_CURRENT_TIME);
    xcb_flush(c);
    text = AwaitSelection(c, requestor, property);
  }
  xcb_disconnect(c);
  return text;
}

std::string BoxText(X11Client& x11, xcb_window_t window, int x, int y) {
  ClickIn(x11, window, x, y);
  // Control+A selects the box's text, then Control+C copies it to CLIPBOARD.
  x11.Type('a', {kControl});
  x11.Type('c', {kControl});
  return ClipboardText();
}

bool TypeIntoInputBox(X11Client& x11, xcb_window_t window, const std::string& ascii) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Each attempt selects all and deletes before typing, so text left over from a failed attempt
    // is cleared.
    ClickIn(x11, window, kInputBoxX, kInputBoxY);
    x11.Type('a', {kControl});
    x11.Type(kBackSpace);
    // Each character is passed as its own keysym, which matches its code for printable ASCII.
    for (const char c : ascii) x11.Type(static_cast<xcb_keysym_t>(c));
    if (BoxText(x11, window, kInputBoxX, kInputBoxY) == ascii) return true;
    // Tries up to 10 times with 300 ms between attempts.
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

}  // namespace quibo::test
