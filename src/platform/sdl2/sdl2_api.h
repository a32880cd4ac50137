// The SDL functions the backend calls, reached through a table filled
// when the backend is made (dlopen of libSDL2), so that qzrun does not load
// SDL and the fifty libraries it pulls in when it runs headless. The
// backend includes this header in place of <SDL.h>; its calls keep their
// SDL names (the macros below send them through the table). A new SDL call
// in the backend needs its line in QZ_SDL_FUNCTIONS: without it the build
// fails to link, since qzrun no longer links SDL.
#pragma once
#include <SDL.h>
#include <SDL_syswm.h>

#include <string>

// Every SDL function the backend calls.
#define QZ_SDL_FUNCTIONS(X) \
    X(SDL_CloseAudioDevice) \
    X(SDL_CreateRenderer) \
    X(SDL_CreateTexture) \
    X(SDL_CreateWindow) \
    X(SDL_Delay) \
    X(SDL_DestroyRenderer) \
    X(SDL_DestroyTexture) \
    X(SDL_DestroyWindow) \
    X(SDL_DisableScreenSaver) \
    X(SDL_EnableScreenSaver) \
    X(SDL_EventState) \
    X(SDL_FlashWindow) \
    X(SDL_GameControllerClose) \
    X(SDL_GameControllerGetAxis) \
    X(SDL_GameControllerGetButton) \
    X(SDL_GameControllerGetJoystick) \
    X(SDL_GameControllerOpen) \
    X(SDL_GetDesktopDisplayMode) \
    X(SDL_GetDisplayBounds) \
    X(SDL_GetDisplayUsableBounds) \
    X(SDL_GetError) \
    X(SDL_GetGlobalMouseState) \
    X(SDL_GetMouseFocus) \
    X(SDL_GetRendererOutputSize) \
    X(SDL_GetTicks) \
    X(SDL_GetWindowBordersSize) \
    X(SDL_GetWindowDisplayIndex) \
    X(SDL_GetWindowFlags) \
    X(SDL_GetWindowID) \
    X(SDL_GetWindowPosition) \
    X(SDL_GetWindowSize) \
    X(SDL_GetWindowWMInfo) \
    X(SDL_HideWindow) \
    X(SDL_Init) \
    X(SDL_InitSubSystem) \
    X(SDL_IsGameController) \
    X(SDL_JoystickClose) \
    X(SDL_JoystickGetAxis) \
    X(SDL_JoystickGetButton) \
    X(SDL_JoystickGetDeviceInstanceID) \
    X(SDL_JoystickGetHat) \
    X(SDL_JoystickInstanceID) \
    X(SDL_JoystickNumAxes) \
    X(SDL_JoystickNumButtons) \
    X(SDL_JoystickNumHats) \
    X(SDL_JoystickOpen) \
    X(SDL_MaximizeWindow) \
    X(SDL_MinimizeWindow) \
    X(SDL_NumJoysticks) \
    X(SDL_OpenAudioDevice) \
    X(SDL_PauseAudioDevice) \
    X(SDL_PollEvent) \
    X(SDL_Quit) \
    X(SDL_QuitSubSystem) \
    X(SDL_RaiseWindow) \
    X(SDL_RenderClear) \
    X(SDL_RenderCopy) \
    X(SDL_RenderPresent) \
    X(SDL_RestoreWindow) \
    X(SDL_SetHint) \
    X(SDL_SetRenderDrawColor) \
    X(SDL_SetWindowAlwaysOnTop) \
    X(SDL_SetWindowFullscreen) \
    X(SDL_SetWindowInputFocus) \
    X(SDL_SetWindowMinimumSize) \
    X(SDL_SetWindowPosition) \
    X(SDL_SetWindowResizable) \
    X(SDL_SetWindowSize) \
    X(SDL_SetWindowTitle) \
    X(SDL_ShowCursor) \
    X(SDL_ShowMessageBox) \
    X(SDL_ShowWindow) \
    X(SDL_UpdateTexture) \
    X(SDL_free)

namespace qz::sdl {

// One pointer per listed function, null until load() copies a full table in. Each member has the
// name and the exact type of the SDL function it stands for, so the compiler checks calls through
// the table as it checks direct ones.
struct Api {
// The leading :: takes the type from SDL's global declaration and not from the member being
// declared. decltype does not evaluate its operand, so naming the function here leaves no
// reference for the linker to resolve.
#define QZ_SDL_ENTRY(name) decltype(&::name) name = nullptr;
    // The same list drives the members here and the lookups in load(), so one new line there
    // extends both. The macro that redirects the calls is separate and has to be added by hand
    // below.
    QZ_SDL_FUNCTIONS(QZ_SDL_ENTRY)
#undef QZ_SDL_ENTRY
};

// Defined once, in sdl2_api.cpp, and written by load() alone. It has no lock, so load() has to be
// finished before another thread makes an SDL call.
extern Api api;

// Loads libSDL2 and fills the table once; false with the reason when the
// library or one of its functions is missing.
bool load(std::string& error);

}  // namespace qz::sdl

#ifndef QZ_SDL_API_DEFINITION
// Each macro replaces the bare SDL name from here on: SDL_Delay(5) becomes
// qz::sdl::api.SDL_Delay(5), a call through the pointer. The preprocessor does not expand a macro
// again inside its own replacement, so the name after the dot stays the plain member name. They
// must come after struct Api, whose members would otherwise be renamed too. A macro whose name is
// not in QZ_SDL_FUNCTIONS fails to compile where it is used, as Api has no such member.
#define SDL_CloseAudioDevice qz::sdl::api.SDL_CloseAudioDevice
#define SDL_CreateRenderer qz::sdl::api.SDL_CreateRenderer
#define SDL_CreateTexture qz::sdl::api.SDL_CreateTexture
#define SDL_CreateWindow qz::sdl::api.SDL_CreateWindow
#define SDL_Delay qz::sdl::api.SDL_Delay
#define SDL_DestroyRenderer qz::sdl::api.SDL_DestroyRenderer
#define SDL_DestroyTexture qz::sdl::api.SDL_DestroyTexture
#define SDL_DestroyWindow qz::sdl::api.SDL_DestroyWindow
#define SDL_DisableScreenSaver qz::sdl::api.SDL_DisableScreenSaver
#define SDL_EnableScreenSaver qz::sdl::api.SDL_EnableScreenSaver
#define SDL_EventState qz::sdl::api.SDL_EventState
// A later addition to SDL2. A library too old to export it makes load() fail as a whole, even
// though flashing is a small feature; the same holds for each name in the list.
#define SDL_FlashWindow qz::sdl::api.SDL_FlashWindow
#define SDL_GameControllerClose qz::sdl::api.SDL_GameControllerClose
#define SDL_GameControllerGetAxis qz::sdl::api.SDL_GameControllerGetAxis
#define SDL_GameControllerGetButton qz::sdl::api.SDL_GameControllerGetButton
#define SDL_GameControllerGetJoystick qz::sdl::api.SDL_GameControllerGetJoystick
#define SDL_GameControllerOpen qz::sdl::api.SDL_GameControllerOpen
#define SDL_GetDesktopDisplayMode qz::sdl::api.SDL_GetDesktopDisplayMode
#define SDL_GetDisplayBounds qz::sdl::api.SDL_GetDisplayBounds
#define SDL_GetDisplayUsableBounds qz::sdl::api.SDL_GetDisplayUsableBounds
// Reached through the table as well, so it cannot explain a failed load. That is why load() hands
// its reason back as a string.
#define SDL_GetError qz::sdl::api.SDL_GetError
#define SDL_GetGlobalMouseState qz::sdl::api.SDL_GetGlobalMouseState
#define SDL_GetMouseFocus qz::sdl::api.SDL_GetMouseFocus
#define SDL_GetRendererOutputSize qz::sdl::api.SDL_GetRendererOutputSize
#define SDL_GetTicks qz::sdl::api.SDL_GetTicks
#define SDL_GetWindowBordersSize qz::sdl::api.SDL_GetWindowBordersSize
#define SDL_GetWindowDisplayIndex qz::sdl::api.SDL_GetWindowDisplayIndex
#define SDL_GetWindowFlags qz::sdl::api.SDL_GetWindowFlags
#define SDL_GetWindowID qz::sdl::api.SDL_GetWindowID
#define SDL_GetWindowPosition qz::sdl::api.SDL_GetWindowPosition
#define SDL_GetWindowSize qz::sdl::api.SDL_GetWindowSize
// Declared in SDL_syswm.h and not in SDL.h, which is why this header includes both: the table
// needs the declaration to get the pointer's type.
#define SDL_GetWindowWMInfo qz::sdl::api.SDL_GetWindowWMInfo
#define SDL_HideWindow qz::sdl::api.SDL_HideWindow
// Matches the whole name only, so SDL_InitSubSystem and constants such as SDL_INIT_VIDEO are
// untouched. Constants and macros that call no function come straight from the SDL headers and
// need no entry here.
#define SDL_Init qz::sdl::api.SDL_Init
#define SDL_InitSubSystem qz::sdl::api.SDL_InitSubSystem
#define SDL_IsGameController qz::sdl::api.SDL_IsGameController
#define SDL_JoystickClose qz::sdl::api.SDL_JoystickClose
#define SDL_JoystickGetAxis qz::sdl::api.SDL_JoystickGetAxis
#define SDL_JoystickGetButton qz::sdl::api.SDL_JoystickGetButton
#define SDL_JoystickGetDeviceInstanceID qz::sdl::api.SDL_JoystickGetDeviceInstanceID
#define SDL_JoystickGetHat qz::sdl::api.SDL_JoystickGetHat
#define SDL_JoystickInstanceID qz::sdl::api.SDL_JoystickInstanceID
#define SDL_JoystickNumAxes qz::sdl::api.SDL_JoystickNumAxes
#define SDL_JoystickNumButtons qz::sdl::api.SDL_JoystickNumButtons
#define SDL_JoystickNumHats qz::sdl::api.SDL_JoystickNumHats
#define SDL_JoystickOpen qz::sdl::api.SDL_JoystickOpen
#define SDL_MaximizeWindow qz::sdl::api.SDL_MaximizeWindow
#define SDL_MinimizeWindow qz::sdl::api.SDL_MinimizeWindow
#define SDL_NumJoysticks qz::sdl::api.SDL_NumJoysticks
#define SDL_OpenAudioDevice qz::sdl::api.SDL_OpenAudioDevice
#define SDL_PauseAudioDevice qz::sdl::api.SDL_PauseAudioDevice
#define SDL_PollEvent qz::sdl::api.SDL_PollEvent
// Ends SDL's subsystems but does not unload the library. load() keeps its handle for the life of
// the process, so the pointers stay valid afterwards.
#define SDL_Quit qz::sdl::api.SDL_Quit
#define SDL_QuitSubSystem qz::sdl::api.SDL_QuitSubSystem
#define SDL_RaiseWindow qz::sdl::api.SDL_RaiseWindow
#define SDL_RenderClear qz::sdl::api.SDL_RenderClear
#define SDL_RenderCopy qz::sdl::api.SDL_RenderCopy
#define SDL_RenderPresent qz::sdl::api.SDL_RenderPresent
#define SDL_RestoreWindow qz::sdl::api.SDL_RestoreWindow
#define SDL_SetHint qz::sdl::api.SDL_SetHint
#define SDL_SetRenderDrawColor qz::sdl::api.SDL_SetRenderDrawColor
#define SDL_SetWindowAlwaysOnTop qz::sdl::api.SDL_SetWindowAlwaysOnTop
#define SDL_SetWindowFullscreen qz::sdl::api.SDL_SetWindowFullscreen
#define SDL_SetWindowInputFocus qz::sdl::api.SDL_SetWindowInputFocus
#define SDL_SetWindowMinimumSize qz::sdl::api.SDL_SetWindowMinimumSize
#define SDL_SetWindowPosition qz::sdl::api.SDL_SetWindowPosition
#define SDL_SetWindowResizable qz::sdl::api.SDL_SetWindowResizable
#define SDL_SetWindowSize qz::sdl::api.SDL_SetWindowSize
#define SDL_SetWindowTitle qz::sdl::api.SDL_SetWindowTitle
#define SDL_ShowCursor qz::sdl::api.SDL_ShowCursor
#define SDL_ShowMessageBox qz::sdl::api.SDL_ShowMessageBox
#define SDL_ShowWindow qz::sdl::api.SDL_ShowWindow
#define SDL_UpdateTexture qz::sdl::api.SDL_UpdateTexture
// Memory that SDL allocates, such as the file name in a drop event, has to go back through SDL's
// own allocator and not through free().
#define SDL_free qz::sdl::api.SDL_free
#endif
