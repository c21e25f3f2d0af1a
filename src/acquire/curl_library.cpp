#include "acquire/curl_library.h"

#include "common/late_library.h"
#include "common/log.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

bool BindCurl(LateLibrary& lib, CurlLibrary& api) {
    return lib.Bind("curl_easy_init", &api.EasyInit) &&
           lib.Bind("curl_easy_setopt", &api.EasySetopt) &&
           lib.Bind("curl_easy_perform", &api.EasyPerform) &&
           lib.Bind("curl_easy_getinfo", &api.EasyGetinfo) &&
           lib.Bind("curl_easy_cleanup", &api.EasyCleanup);
}

}  // namespace

const CurlLibrary* Curl() {
    // Process-wide, and never closed: the TLS libraries behind libcurl do
    // not support unloading. Its ABI name is unchanged since its 7.16 series.
    static const CurlLibrary* const api = OpenLateLibrary("libcurl.so.4", kLogModule, BindCurl);
    return api;
}
