// libcurl, opened on the first HTTP download instead of at program start.
// The one executable is also every tool the updater runs (six decryption
// processes at once, the flash tools); linked in, libcurl and the thirty-odd
// libraries behind it would be loaded and relocated by each of them, for
// nothing.
#pragma once

#include <curl/curl.h>

// The entry points the download uses.
struct CurlLibrary {
    CURL* (*EasyInit)();
    CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
    CURLcode (*EasyPerform)(CURL*);
    CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
    void (*EasyCleanup)(CURL*);
};

// The library, loaded on the first call (thread-safe) and kept for the life
// of the process; nullptr when it cannot be loaded, which is logged once.
const CurlLibrary* Curl();
