// A shared library opened when a step first needs it instead of at program
// start, and kept for the life of the process: the one executable is also
// every tool the updater runs, and each tool process would otherwise load and
// relocate libraries it never calls.
#pragma once

class LateLibrary {
public:
    // Failures are logged under the opener's source tag.
    LateLibrary(const char* soname, const char* logModule) : soname_(soname), module_(logModule) {}

    // Opens the library (all symbols bound now, none shared with others).
    // False after logging "Fail to load SONAME: why".
    [[nodiscard]] bool Open();

    // Sets *fn to the entry point called name. False after logging "Fail to
    // find NAME in SONAME".
    template <typename Fn>
    [[nodiscard]] bool Bind(const char* name, Fn* fn) {
        *fn = reinterpret_cast<Fn>(Symbol(name));
        return *fn != nullptr;
    }

private:
    void* Symbol(const char* name);

    const char* soname_;
    const char* module_;
    void* handle_ = nullptr;
};

// The entry point table Api of a library, opened on the first call and kept
// for the life of the process; bindAll fills it. nullptr when the library or
// one of its entry points is missing (logged).
template <typename Api>
const Api* OpenLateLibrary(const char* soname, const char* logModule,
                           bool (*bindAll)(LateLibrary&, Api&)) {
    LateLibrary lib(soname, logModule);
    // Process-wide: filled once, as the library is opened once.
    static Api api;
    return lib.Open() && bindAll(lib, api) ? &api : nullptr;
}
