// Ownership of what xcb hands over: replies, events and errors are single
// blocks from malloc that the receiver frees.
#pragma once

#include <cstdlib>
#include <memory>

namespace quibo::x11 {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// XcbOwned<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(...));
template <typename T>
using XcbOwned = std::unique_ptr<T, FreeDeleter>;

}  // namespace quibo::x11
