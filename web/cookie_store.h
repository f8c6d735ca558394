// The process-wide cookie store shared by requests made without a caller's
// cookie text. libcurl cannot share cookies between handles on concurrent
// threads, so each request seeds its own handle's cookie engine from this
// store and merges what the handle learned back, under the store's lock.
// Lines are in the cookie engine's own format (tab-separated, one a cookie).
#pragma once

#include <cstdint>

#include "text/types.h"

namespace quibo {

// What a request starts from: every cookie the store holds, and which
// clearing of the store they outlived.
struct CookieSeed {
  TextList lines;
  std::uint64_t clearings = 0;
};
[[nodiscard]] CookieSeed SeedFromCookieStore();

// Applies what one request changed: cookies that were `seeded` and are no
// longer among `learned` are removed (they expired or were deleted); every
// learned cookie replaces the stored one of its domain, path and name.
// Changes other requests made meanwhile to other cookies are kept. A request
// seeded before the store was last cleared changes nothing.
void MergeIntoCookieStore(const CookieSeed& seeded, const TextList& learned);

// Forgets every cookie, so that the next request starts as a stranger to
// every server (a new session); requests under way keep nothing they learn.
void ClearCookieStore();

}  // namespace quibo
