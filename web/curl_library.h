// libcurl, opened with dlopen() when the first request needs it rather than
// by the dynamic linker when the program starts: libcurl brings some two
// dozen libraries (TLS, Kerberos, LDAP, SSH, …) whose linking would
// otherwise delay the window's first paint. Only web/ uses this.
#pragma once

#include <curl/curl.h>

#include "text/types.h"

namespace quibo {

// The libcurl functions the web layer calls, resolved once from the loaded
// library. The members mirror the curl_* functions of the same names.
struct CurlFunctions {
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*urlCleanup)(CURLU*) = nullptr;
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned) = nullptr;
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned) = nullptr;
  void (*free)(void*) = nullptr;
};

// A library opened (and initialised) by LoadCurlLibrary, or why it is not.
struct CurlLibrary {
  bool loaded = false;
  CurlFunctions functions;  // all set when loaded
  Text failure;             // a few plain words when not loaded
};

// The libcurl the program uses, by its shared-object name.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Opens the shared object `soname`, resolves every function above from it
// and initialises it (curl_global_init). A library that cannot be opened or
// lacks a function is not loaded: LoadCurlLibrary("libz.so.1").failure ==
// "libcurl cannot be used: libz.so.1 has no curl_easy_init". The library is
// never closed.
[[nodiscard]] CurlLibrary LoadCurlLibrary(const char* soname);

// The process's libcurl: loaded on the first call, from whichever thread
// makes it (the others wait for it), and the same ever after.
[[nodiscard]] const CurlLibrary& ProcessCurlLibrary();

}  // namespace quibo
