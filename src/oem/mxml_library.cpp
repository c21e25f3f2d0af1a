#include "oem/mxml_library.h"

#include <dlfcn.h>

#include "common/log.h"

static constexpr const char* kLogModule = kModUpdateComm;

namespace {

// Mini-XML's ABI name in its 3.x series.
constexpr char kMxmlSoname[] = "libmxml.so.1";

template <typename Fn>
bool Bind(void* lib, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (*fn == nullptr) {
        UPDATE_LogPrint("Fail to find %s in %s\n", name, kMxmlSoname);
        return false;
    }
    return true;
}

const MxmlLibrary* Load() {
    void* lib = dlopen(kMxmlSoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        UPDATE_LogPrint("Fail to load %s: %s\n", kMxmlSoname, why != nullptr ? why : "unknown");
        return nullptr;
    }
    static MxmlLibrary api;
    if (!Bind(lib, "mxmlSetErrorCallback", &api.SetErrorCallback) ||
        !Bind(lib, "mxmlNewElement", &api.NewElement) ||
        !Bind(lib, "mxmlLoadFile", &api.LoadFile) ||
        !Bind(lib, "mxmlGetFirstChild", &api.GetFirstChild) ||
        !Bind(lib, "mxmlFindElement", &api.FindElement) ||
        !Bind(lib, "mxmlElementGetAttr", &api.ElementGetAttr) ||
        !Bind(lib, "mxmlGetText", &api.GetText) ||
        !Bind(lib, "mxmlDelete", &api.Delete)) {
        return nullptr;
    }
    return &api;
}

}  // namespace

const MxmlLibrary* Mxml() {
    static const MxmlLibrary* const api = Load();
    return api;
}
