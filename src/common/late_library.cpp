#include "common/late_library.h"

#include <dlfcn.h>

#include "common/log.h"

bool LateLibrary::Open() {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        UPDATE_LogPrintAt(module_, __LINE__, "Fail to load %s: %s\n", soname_,
                          why != nullptr ? why : "unknown");
        return false;
    }
    return true;
}

void* LateLibrary::Symbol(const char* name) {
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) {
        UPDATE_LogPrintAt(module_, __LINE__, "Fail to find %s in %s\n", name, soname_);
    }
    return sym;
}
