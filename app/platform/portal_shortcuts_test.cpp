// The activation stamp the portal gives, judged against the window's own
// key events: used only when both clocks plainly agree.
#include "app/platform/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quibo {
namespace {

// Each row is judged against the key clock's present, lastKeyTime plus msSinceLastKey: 5000 + 50 =
// 5050, so 4050 (exactly 1000 ms off) is kept and 4049 is not.
TEST(PortalPressTime, OnlyAStampOnTheKeysClockOrdersThePress) {
  const struct {
    const char* name;
    std::uint64_t portalMs;
    std::uint32_t lastKeyTime;
    // With lastKeyTime 0xFFFFFFF0 and 30 ms since, the key clock now reads 14 after wrapping, so a
    // stamp of 20 is 6 ms ahead and kept.
    std::int64_t msSinceLastKey;
    bool keySeen;
    std::uint32_t expected;
  } cases[] = {
      {"same clock, signal 40 ms late", 5010, 5000, 50, true, 5010},
      {"same clock, a second apart", 4050, 5000, 50, true, 4050},
      {"same clock, just over a second", 4049, 5000, 50, true, 0},
      {"no key seen yet", 5010, 0, 0, false, 0},
      {"microseconds since 1970", 1'765'000'000'000'000ULL, 5000, 50, true, 0},
      {"milliseconds since 1970", 1'765'000'000'000ULL, 5000, 50, true, 0},
      {"64-bit stamp whose low half matches", (1ULL << 32) + 5010, 5000, 50, true, 5010},
      {"key clock wrapped meanwhile", 20, 0xFFFFFFF0u, 30, true, 20},
      {"a stamp of 0 on the keys' clock stays known", 0, 0xFFFFFFF0u, 10, true, 1},
  };
  for (const auto& c : cases) {
    // The row's name is streamed so a failure says which case; a stamp of 0 is expected back as 1,
    // since 0 means unknown.
    EXPECT_EQ(PortalPressTime(c.portalMs, c.lastKeyTime, c.msSinceLastKey, c.keySeen), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace quibo
