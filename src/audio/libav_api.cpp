/*
 * Opens the three FFmpeg libraries at run time and resolves every listed function into one shared
 * table, or reports failure. The define must precede the include, or the header's macros would
 * rewrite the member names used here.
 */
#define QZ_LIBAV_API_DEFINITION
#include "audio/libav_api.h"

#include <dlfcn.h>

#include <array>
#include <string>

namespace qz::libav {

namespace {

#define QZ_STR2(x) #x
// The extra level expands the version macro to its number before it is turned into text.
#define QZ_STR(x) QZ_STR2(x)

Api g_api;

bool load_once() {
    // The sonames of the major versions whose headers we were built with.
    const std::array<const char*, 3> names = {
        "libavutil.so." QZ_STR(LIBAVUTIL_VERSION_MAJOR),
        "libavcodec.so." QZ_STR(LIBAVCODEC_VERSION_MAJOR),
        "libavformat.so." QZ_STR(LIBAVFORMAT_VERSION_MAJOR),
    };
    std::array<void*, 3> libs{};
    for (size_t i = 0; i < names.size(); ++i) {
        libs[i] = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (!libs[i]) return false;  // the libraries stay loaded: harmless
    }
    auto find = [&](const char* symbol) -> void* {
        for (void* lib : libs)
            if (void* p = dlsym(lib, symbol)) return p;
        return nullptr;
    };
    // Filled locally and published only when complete, so a failed load leaves the shared table's
    // pointers null.
    Api loaded;
    bool complete = true;
#define QZ_LIBAV_RESOLVE(name)                                           \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(find(#name)); \
    if (!loaded.name) complete = false;
    QZ_LIBAV_FUNCTIONS(QZ_LIBAV_RESOLVE)
#undef QZ_LIBAV_RESOLVE
    if (!complete) return false;
    g_api = loaded;
    return true;
}

}  // namespace

const Api& api() { return g_api; }

bool load() {
    static const bool loaded = load_once();
    return loaded;
}

}  // namespace qz::libav
