#include "acquire/curl_library.h"

#include <dlfcn.h>

#include "common/log.h"

static constexpr const char* kLogModule = kModUpdate;

namespace {

// libcurl's ABI name, unchanged since its 7.16 series.
constexpr char kCurlSoname[] = "libcurl.so.4";

template <typename Fn>
bool Bind(void* lib, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (*fn == nullptr) {
        UPDATE_LogPrint("Fail to find %s in %s\n", name, kCurlSoname);
        return false;
    }
    return true;
}

const CurlLibrary* Load() {
    // Never closed: the TLS libraries behind it do not support unloading.
    void* lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        UPDATE_LogPrint("Fail to load %s: %s\n", kCurlSoname, why != nullptr ? why : "unknown");
        return nullptr;
    }
    // Process-wide: the library is opened once and never closed.
    static CurlLibrary api;
    if (!Bind(lib, "curl_easy_init", &api.EasyInit) ||
        !Bind(lib, "curl_easy_setopt", &api.EasySetopt) ||
        !Bind(lib, "curl_easy_perform", &api.EasyPerform) ||
        !Bind(lib, "curl_easy_getinfo", &api.EasyGetinfo) ||
        !Bind(lib, "curl_easy_cleanup", &api.EasyCleanup)) {
        return nullptr;
    }
    return &api;
}

}  // namespace

const CurlLibrary* Curl() {
    // Process-wide: the table of the library opened once.
    static const CurlLibrary* const api = Load();
    return api;
}
