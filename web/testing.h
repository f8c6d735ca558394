// Settings of the web layer meant for tests only: shorter timeouts, a
// certificate authority to trust, a clean cookie store. A program never
// calls these; the defaults are what a user gets.
#pragma once

#include <chrono>

#include "text/types.h"
#include "web/http_client.h"  // the defaults these settings go back to

namespace quibo {

// Connecting may take at most `connect`; a transfer with no byte moving
// either way for `idle` fails. Applies to requests that start afterwards.
void SetWebTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds idle);

// A transfer that moves fewer than 1 KiB within `window` fails like a stall.
// Applies to requests that start afterwards.
void SetLowSpeedWindowForTesting(std::chrono::seconds window);

// Trust the certificate authorities in this PEM file instead of the system's
// store; the empty text goes back to the system's store.
void SetTrustedAuthorityFileForTesting(const Text& pemFilePath);

// Requests that start afterwards use the libcurl in the shared object
// `soname` (opened now, and never closed) instead of the process's own;
// nullptr goes back to the process's own.
void UseCurlLibraryForTesting(const char* soname);

// Forgets every cookie the process-wide cookie store holds.
void ClearCookieStoreForTesting();

}  // namespace quibo
