/*
 * Sends requests straight to the X server for an SDL window: its shape, aspect ratio, stacking,
 * class and geometry. Each operation first has handle_of turn the SDL window into a display and
 * window id. If that fails, it returns false and nothing is sent. Setters end in XFlush because
 * Xlib buffers requests, and their true means the request was issued, not that the window manager
 * honoured it. Built without X11, the same functions just return false.
 */
#include "platform/sdl2/x11_extras.h"

#include "platform/sdl2/sdl2_api.h"

#if defined(QZ_HAVE_X11) && defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
// SDL_VIDEO_DRIVER_X11 comes from SDL's configuration, so the SDL include has to precede this
// test. It matters because the x11 member of SDL_SysWMinfo exists only when SDL has that driver.
#define QZ_X11 1
#endif

#include <cstring>

#ifdef QZ_X11
#include <dlfcn.h>
#endif

namespace qz::x11 {

#ifdef QZ_X11

namespace {

// The X11 calls made here, reached through a table filled on first use
// (dlopen of libX11 and libXext, which SDL loads anyway when it opens an X
// display), so that a headless run maps neither.
#define QZ_X11_FUNCTIONS(X) \
    X(XAllocClassHint)      \
    X(XAllocSizeHints)      \
    X(XConfigureWindow)     \
    X(XFlush)               \
    X(XFree)                \
    X(XGetWMNormalHints)    \
    X(XGetWindowProperty)   \
    X(XInternAtom)          \
    X(XMoveResizeWindow)    \
    X(XSetClassHint)        \
    X(XSetWMNormalHints)
// Kept apart from the list above because each list is resolved against its own library handle.
#define QZ_XEXT_FUNCTIONS(X)     \
    X(XShapeCombineMask)         \
    X(XShapeCombineRectangles)   \
    X(XShapeQueryExtension)

struct Api {
// The leading :: takes the type from the Xlib declaration, so each pointer matches its prototype.
#define QZ_X11_ENTRY(name) decltype(&::name) name = nullptr;
    QZ_X11_FUNCTIONS(QZ_X11_ENTRY)
    QZ_XEXT_FUNCTIONS(QZ_X11_ENTRY)
#undef QZ_X11_ENTRY
};

// The table, or null when the libraries or one of the calls are missing
// (the features here are then left out).
const Api* api() {
    // The static initialiser runs once, so a failed load is remembered too and not tried again.
    static const Api* loaded = [] () -> const Api* {
        static Api a;
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xext = dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11 || !xext) return nullptr;
        bool complete = true;
// One missing symbol clears complete for good, so callers get either the full table or null, never
// a partly filled one.
#define QZ_X11_RESOLVE_IN(lib, name)                                \
    a.name = reinterpret_cast<decltype(a.name)>(dlsym(lib, #name)); \
    complete = complete && a.name;
#define QZ_X11_RESOLVE(name) QZ_X11_RESOLVE_IN(x11, name)
#define QZ_XEXT_RESOLVE(name) QZ_X11_RESOLVE_IN(xext, name)
        QZ_X11_FUNCTIONS(QZ_X11_RESOLVE)
        QZ_XEXT_FUNCTIONS(QZ_XEXT_RESOLVE)
#undef QZ_XEXT_RESOLVE
#undef QZ_X11_RESOLVE
#undef QZ_X11_RESOLVE_IN
        return complete ? &a : nullptr;
    }();
    return loaded;
}

// The calls below keep their X11 names and go through the table, which
// handle_of has found loaded.
#define XAllocClassHint api()->XAllocClassHint
// These defines must stay below the table. Placed earlier, they would rewrite the member names in
// Api and the strings passed to dlsym. A macro is not expanded again inside its own expansion, so
// the name after the arrow stays a plain member.
#define XAllocSizeHints api()->XAllocSizeHints
#define XConfigureWindow api()->XConfigureWindow
#define XFlush api()->XFlush
#define XFree api()->XFree
#define XGetWMNormalHints api()->XGetWMNormalHints
#define XGetWindowProperty api()->XGetWindowProperty
#define XInternAtom api()->XInternAtom
#define XMoveResizeWindow api()->XMoveResizeWindow
#define XSetClassHint api()->XSetClassHint
#define XSetWMNormalHints api()->XSetWMNormalHints
#define XShapeCombineMask api()->XShapeCombineMask
#define XShapeCombineRectangles api()->XShapeCombineRectangles
#define XShapeQueryExtension api()->XShapeQueryExtension

// Both values are borrowed from SDL, so nothing here closes the display or destroys the window.
struct Handle {
    Display* display = nullptr;
    Window window = 0;
};

bool handle_of(SDL_Window* w, Handle& h) {
    if (!w || !api()) return false;
    SDL_SysWMinfo info;
    // SDL reads this version to learn which struct layout the caller was built with, so it must be
    // set before the query.
    SDL_VERSION(&info.version);
    // info.info is a union, so its x11 part may be read only once the subsystem is known to be
    // X11.
    if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    h.display = info.info.x11.display;
    h.window = info.info.x11.window;
    return h.display && h.window;
}

}  // namespace

bool available(SDL_Window* window) {
    Handle h;
    return handle_of(window, h);
}

// An empty list removes the shape and restores the full rectangle. A list holding only zero-sized
// entries, such as one of 0 by 10, is not empty: it sets a shape with no area, which hides the
// window.
bool set_shape(SDL_Window* window, const std::vector<Rect>& rects) {
    Handle h;
    if (!handle_of(window, h)) return false;
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(h.display, &event_base, &error_base)) return false;
    if (rects.empty()) {
        XShapeCombineMask(h.display, h.window, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        std::vector<XRectangle> xr;
        xr.reserve(rects.size());
        for (const Rect& r : rects) {
            if (r.w <= 0 || r.h <= 0) continue;
            XRectangle x;
            // X rectangles hold 16-bit fields, so positions must fit -32768 to 32767 and sizes
            // must not exceed 65535.
            x.x = static_cast<short>(r.x);
            x.y = static_cast<short>(r.y);
            x.width = static_cast<unsigned short>(r.w);
            x.height = static_cast<unsigned short>(r.h);
            xr.push_back(x);
        }
        XShapeCombineRectangles(h.display, h.window, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()),
                                ShapeSet, Unsorted);
    }
    XFlush(h.display);
    return true;
}

bool set_aspect_hint(SDL_Window* window, int width, int height) {
    Handle h;
    if (!handle_of(window, h)) return false;
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return false;
    long supplied = 0;
    // Setting the hints replaces the whole property, so the current ones are read first to keep
    // size limits already there. If there are none, zero flags mark every field as unset.
    if (!XGetWMNormalHints(h.display, h.window, hints, &supplied)) hints->flags = 0;
    if (width > 0 && height > 0) {
        hints->flags |= PAspect;
        // Equal minimum and maximum pin the ratio: 1600 and 900 allow only 16:9 sizes.
        hints->min_aspect.x = hints->max_aspect.x = width;
        hints->min_aspect.y = hints->max_aspect.y = height;
    } else {
        hints->flags &= ~PAspect;
    }
    XSetWMNormalHints(h.display, h.window, hints);
    XFree(hints);
    XFlush(h.display);
    return true;
}

bool lower(SDL_Window* window) {
    Handle h;
    if (!handle_of(window, h)) return false;
    // A stacking request on our own top-level window: a window manager
    // receives it as a configure request and carries it out (ICCCM 4.1.5);
    // without one the server does it.
    XWindowChanges c;
    std::memset(&c, 0, sizeof c);
    c.stack_mode = Below;
    // With no sibling in the mask, Below means the bottom of the whole stack.
    XConfigureWindow(h.display, h.window, CWStackMode, &c);
    XFlush(h.display);
    return true;
}

bool place_below(SDL_Window* window, SDL_Window* sibling) {
    Handle h, s;
    if (!handle_of(window, h) || !handle_of(sibling, s)) return false;
    XWindowChanges c;
    std::memset(&c, 0, sizeof c);
    c.sibling = s.window;
    c.stack_mode = Below;
    // Both bits are needed: without CWSibling the window would drop to the bottom, and CWSibling
    // without a stack mode is a BadMatch error.
    XConfigureWindow(h.display, h.window, CWSibling | CWStackMode, &c);
    XFlush(h.display);
    return true;
}

bool set_class(SDL_Window* window, const std::string& name) {
    Handle h;
    if (!handle_of(window, h) || name.empty()) return false;
    XClassHint* hint = XAllocClassHint();
    if (!hint) return false;
    // The hint takes non-const pointers, hence the local copies. Xlib copies the text into the
    // property, and XFree releases only the struct, so the strings stay owned here.
    std::string res_name = name, res_class = name;
    hint->res_name = res_name.data();
    hint->res_class = res_class.data();
    XSetClassHint(h.display, h.window, hint);
    XFree(hint);
    XFlush(h.display);
    return true;
}

bool window_manager_running(SDL_Window* window) {
    Handle h;
    if (!handle_of(window, h)) return false;
    // True asks only for an existing atom; None means no client has ever named it, so the property
    // cannot be set.
    Atom check = XInternAtom(h.display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(h.display, DefaultRootWindow(h.display), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        // A missing property still returns Success, but with type None and no items, so the
        // contents decide.
        found = type == XA_WINDOW && format == 32 && count == 1;
        XFree(data);
    }
    return found;
}

bool move_resize(SDL_Window* window, int x, int y, int width, int height) {
    Handle h;
    if (!handle_of(window, h) || width <= 0 || height <= 0) return false;
    // Non-positive sizes were refused above, since the cast would turn -1 into 4294967295 and X
    // rejects zero. Position and size travel in one request, so no intermediate geometry is asked
    // for.
    XMoveResizeWindow(h.display, h.window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(h.display);
    return true;
}

#else  // without X11 every feature is simply not there

// These signatures must stay in step with the ones above, as a build contains one set or the
// other.
bool available(SDL_Window*) { return false; }
bool set_shape(SDL_Window*, const std::vector<Rect>&) { return false; }
bool set_aspect_hint(SDL_Window*, int, int) { return false; }
bool lower(SDL_Window*) { return false; }
bool place_below(SDL_Window*, SDL_Window*) { return false; }
bool set_class(SDL_Window*, const std::string&) { return false; }
bool window_manager_running(SDL_Window*) { return false; }
bool move_resize(SDL_Window*, int, int, int, int) { return false; }

#endif

}  // namespace qz::x11
