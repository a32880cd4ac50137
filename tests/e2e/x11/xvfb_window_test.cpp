// qzrun in a real window: an X server of our own (Xvfb), SDL's X11 driver,
// real input through XTest and the window's pixels read back from the
// server. The game reports what it saw through its state dump.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../runner.h"

extern char** environ;

namespace qz::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kScreenW = 1024, kScreenH = 768;

bool program_exists(const char* path) { return ::access(path, X_OK) == 0; }

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& a : env_add)
            if (std::strncmp(*e, a.c_str(), a.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env_add.begin(), env_add.end());
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), env.data()) != 0) return -1;
    return pid;
}

// Waits for `pid` up to `limit`; kills it when it takes longer. Returns the
// exit status, or -1.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Windows come and go while the tests walk the tree (SDL makes and drops
// helper windows as it starts), so a request about a window that has just
// gone fails with BadWindow. Xlib's own handler ends the process for that;
// this one lets the request return its failure, which the callers check.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// An Xvfb server on a free display number, white behind the windows and
// without a window manager, for the whole suite.
class XServer {
public:
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24", "-nolisten", "tcp", "-wr",
                      "-noreset"},
                     {}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (pid_ <= 0) {
            close(fds[0]);
            return false;
        }
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (number.empty()) return false;
        name_ = ":" + number;
        display_ = XOpenDisplay(name_.c_str());
        if (display_) XSetErrorHandler(ignore_x_errors);
        return display_ != nullptr;
    }
    void stop() {
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for(pid_, 5000ms);
        }
        pid_ = -1;
    }
    Display* display() const { return display_; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

// The top-level window whose title is `title` (UTF-8), or 0.
Window find_window(Display* d, Window w, const std::string& title) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        std::string name(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (name == title) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
    if (children) XFree(children);
    return found;
}

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool viewable = false;
};

Geometry geometry_of(Display* d, Window w) {
    Geometry g;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return g;
    Window child;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child)) return Geometry{};
    g.w = a.width;
    g.h = a.height;
    g.viewable = a.map_state == IsViewable;
    return g;
}

// The colour of a screen pixel as 0xRRGGBB.
uint32_t pixel_at(Display* d, int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return static_cast<uint32_t>(p & 0xFFFFFF);
}

class XvfbWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!program_exists("/usr/bin/Xvfb")) return;
        server_ = new XServer;
        if (!server_->start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (server_) server_->stop();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!program_exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh)";
        ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    }
    static XServer* server_;
};
XServer* XvfbWindow::server_ = nullptr;

TEST_F(XvfbWindow, TheGameShowsItsWindowAndSeesClicksKeysAndAltEnter) {
    Display* d = server_->display();
    Game game;
    game.write("project.qzp",
               "title \"qz-xvfb\"\nscreen 320, 240\nwindow_options 1, 1\nscript \"main.qzs\"\nint r[8] = 0\n");
    // r[0] a left click seen (with the cursor at r[1], r[2]), r[3] the A
    // key, r[4] full screen after Alt+Enter; then the game ends by itself.
    game.write("main.qzs", R"(SYSTEM_START:
    WINDOW window=0, close_mode=2
    loop -1
        if @key_counter[1] > 0 && r[0] == 0
            r[0] = 1
            r[1] = @mouse_x
            r[2] = @mouse_y
        end
        if @key_counter[65] > 0
            r[3] = 1
        end
        WINDOW_GET window=0, result=r[4], fullscreen=1
        if r[4] == 1
            r[5] += 1
        end
        if r[5] > 20
            EXIT_PROGRAM
        end
        WAIT frames=1
    end
)");
    const std::string gamedir = game.dir() + "/game";
    posix_spawn_file_actions_t asm_actions;
    posix_spawn_file_actions_init(&asm_actions);
    pid_t assembler = spawn({kQzasm, game.dir() + "/src/project.qzp", "-o", gamedir}, {}, &asm_actions);
    posix_spawn_file_actions_destroy(&asm_actions);
    ASSERT_EQ(wait_for(assembler, 60000ms), 0);

    const std::string dump = game.dir() + "/state.json";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (game.dir() + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // 1800 frames (30 seconds) at most, should the game never see its input.
    pid_t qzrun = spawn({kQzrun, gamedir, "--frames", "1800", "--dump-state", dump},
                        {"DISPLAY=" + server_->name(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                         "XDG_RUNTIME_DIR=" + game.dir()},
                        &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(qzrun, 0);

    Window w = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            w = find_window(d, DefaultRootWindow(d), "qz-xvfb");
            return w != 0 && geometry_of(d, w).viewable;
        },
        15000ms))
        << "no window; stderr: " << read_text_file(game.dir() + "/run.err");
    Geometry g = geometry_of(d, w);
    EXPECT_EQ(g.w, 320);
    EXPECT_EQ(g.h, 240);
    // The window shows its picture (black until layers are drawn) on the
    // white screen: inside black, just outside white.
    ASSERT_TRUE(poll_until([&] { return pixel_at(d, g.x + g.w / 2, g.y + g.h / 2) == 0x000000; }, 5000ms));
    EXPECT_EQ(pixel_at(d, g.x + 2, g.y + 2), 0x000000u);
    EXPECT_EQ(pixel_at(d, g.x + g.w - 3, g.y + g.h - 3), 0x000000u);
    if (g.x > 0) {
        EXPECT_EQ(pixel_at(d, g.x - 1, g.y + g.h / 2), 0xFFFFFFu);
    }
    if (g.x + g.w < kScreenW) {
        EXPECT_EQ(pixel_at(d, g.x + g.w, g.y + g.h / 2), 0xFFFFFFu);
    }

    // A click at (100, 60) in the window, held for a few frames as a hand
    // would, then the A key, then Alt+Enter.
    XTestFakeMotionEvent(d, DefaultScreen(d), g.x + 100, g.y + 60, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(200ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    auto key = [&](KeySym sym, bool down) {
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
        XFlush(d);
    };
    key(XK_a, true);
    std::this_thread::sleep_for(200ms);
    key(XK_a, false);
    std::this_thread::sleep_for(100ms);
    key(XK_Alt_L, true);
    key(XK_Return, true);
    std::this_thread::sleep_for(100ms);
    key(XK_Return, false);
    key(XK_Alt_L, false);

    // Without a window manager the game covers the screen itself.
    EXPECT_TRUE(poll_until(
        [&] {
            Geometry f = geometry_of(d, w);
            return f.w == kScreenW && f.h == kScreenH;
        },
        5000ms));
    const int status = wait_for(qzrun, 30000ms);
    const std::string err = read_text_file(game.dir() + "/run.err");
    ASSERT_EQ(status, 0) << err;
    json state = json::parse(read_text_file(dump), nullptr, false);
    ASSERT_TRUE(state.is_object()) << err;
    json r = values_of(state, 1000);
    ASSERT_TRUE(r.is_array()) << state.dump();
    EXPECT_EQ(r[0], 1) << "the click was not seen";
    EXPECT_EQ(r[1], 100);
    EXPECT_EQ(r[2], 60);
    EXPECT_EQ(r[3], 1) << "the key was not seen";
    EXPECT_EQ(r[4], 1) << "Alt+Enter did not switch to full screen";
    // The 320 x 240 picture on a 1024 x 768 display: 1024 x 768 would not
    // keep the ratio, so it is 1024 x 768 fitted to 4:3 and centred.
    const json& win = state["windows"][0];
    EXPECT_EQ(win["client_width"], kScreenW);
    EXPECT_EQ(win["surface_width"], 1024);
    EXPECT_EQ(win["surface_height"], 768);
}

// WM_CLASS of a window: instance and class name, or empty.
std::string window_class(Display* d, Window w) {
    XClassHint hint;
    if (!XGetClassHint(d, w, &hint)) return {};
    std::string name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

// In frame-thread mode the scripts' window commands run on the frame
// thread and reach SDL through the main thread; a sub window opens with its
// own class name, is stacked below the main window, and the game still
// answers a click.
TEST_F(XvfbWindow, FrameThreadWindowCommandsReachTheDesktop) {
    Display* d = server_->display();
    Game game;
    game.write("project.qzp", "title \"qz-main\"\nscreen 200, 150\nwindow_options 1, 1\nframe_thread 1\n"
                              "script \"main.qzs\"\nint r[4] = 0\n");
    game.write("main.qzs", R"(SYSTEM_START:
    WINDOW window=0, close_mode=2
    WINDOW window=1, title="qz-sub", width=90, height=40, x=300, y=200
    loop -1
        if @key_counter[1] > 0
            r[0] = 1
        end
        if r[0] == 1
            r[1] += 1
        end
        if r[1] > 10
            EXIT_PROGRAM
        end
        WAIT frames=1
    end
)");
    const std::string gamedir = game.dir() + "/game";
    posix_spawn_file_actions_t none;
    posix_spawn_file_actions_init(&none);
    pid_t assembler = spawn({kQzasm, game.dir() + "/src/project.qzp", "-o", gamedir}, {}, &none);
    ASSERT_EQ(wait_for(assembler, 60000ms), 0);
    const std::string dump = game.dir() + "/state.json";
    posix_spawn_file_actions_addopen(&none, 2, (game.dir() + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t qzrun = spawn({kQzrun, gamedir, "--frames", "1800", "--dump-state", dump},
                        {"DISPLAY=" + server_->name(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                         "XDG_RUNTIME_DIR=" + game.dir()},
                        &none);
    posix_spawn_file_actions_destroy(&none);
    ASSERT_GT(qzrun, 0);

    Window main = 0, sub = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            main = find_window(d, DefaultRootWindow(d), "qz-main");
            sub = find_window(d, DefaultRootWindow(d), "qz-sub");
            return main && sub && geometry_of(d, main).viewable && geometry_of(d, sub).viewable;
        },
        15000ms))
        << read_text_file(game.dir() + "/run.err");
    const std::string main_class = window_class(d, main);
    EXPECT_FALSE(main_class.empty());
    EXPECT_EQ(window_class(d, sub), main_class + "_sub_1");
    Geometry sg = geometry_of(d, sub);
    EXPECT_EQ(sg.w, 90);
    EXPECT_EQ(sg.h, 40);
    EXPECT_EQ(sg.x, 300);
    EXPECT_EQ(sg.y, 200);

    Geometry g = geometry_of(d, main);
    XTestFakeMotionEvent(d, DefaultScreen(d), g.x + 20, g.y + 20, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(100ms);
    // The button stays down until the game has seen it and ended: a press
    // shorter than a frame could fall between two samples on a busy machine.
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    const int status = wait_for(qzrun, 30000ms);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    ASSERT_EQ(status, 0) << read_text_file(game.dir() + "/run.err");
    json state = json::parse(read_text_file(dump), nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(values_of(state, 1000)[0], 1) << "the click was not seen";
}

}  // namespace
}  // namespace qz::e2e
