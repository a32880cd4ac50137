/*
 * Opens libSDL2 at run time and fills the one table that the header's macros call through. The
 * define keeps those macros out of this file, where they would turn loaded.SDL_Init into a nested
 * name that does not compile. load() has to succeed before a call goes through the table.
 */
#define QZ_SDL_API_DEFINITION
#include "platform/sdl2/sdl2_api.h"

#include <dlfcn.h>

namespace qz::sdl {

Api api;

bool load(std::string& error) {
    static void* library = nullptr;
    static std::string failure;
    if (library) return true;
    // A failed load is remembered, so later calls give the same reason without trying the library
    // again.
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    // The library the SDL2 runtime package installs; the development link
    // name as a fallback.
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libSDL2.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        failure = std::string("SDL2 could not be loaded: ") + (e ? e : "libSDL2-2.0.so.0");
        error = failure;
        return false;
    }
    // Filled aside and copied at the end, so a partial table never reaches api.
    Api loaded;
    bool complete = true;
#define QZ_SDL_RESOLVE(name)                                                  \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(lib, #name)); \
    if (!loaded.name && complete) {                                           \
        complete = false;                                                     \
        failure = "SDL2 lacks " #name;                                        \
    }
    QZ_SDL_FUNCTIONS(QZ_SDL_RESOLVE)
#undef QZ_SDL_RESOLVE
    if (!complete) {
        dlclose(lib);
        error = failure;
        return false;
    }
    api = loaded;
    library = lib;
    return true;
}

}  // namespace qz::sdl
