// The SDL functions the backend calls, reached through a table filled
// when the backend is made (dlopen of libSDL2), so that qzrun does not load
// SDL and the fifty libraries it pulls in when it runs headless. The
// backend includes this header in place of <SDL.h>; its calls keep their
// SDL names (the macros below send them through the table). A new SDL call
// in the backend needs its line in QZ_SDL_FUNCTIONS: without it the build
// fails to link, since qzrun no longer links SDL.
#pragma once
#include <SDL.h>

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
    X(SDL_GetDesktopDisplayMode) \
    X(SDL_GetDisplayUsableBounds) \
    X(SDL_GetError) \
    X(SDL_GetGlobalMouseState) \
    X(SDL_GetMouseFocus) \
    X(SDL_GetMouseState) \
    X(SDL_GetRendererOutputSize) \
    X(SDL_GetTicks) \
    X(SDL_GetWindowFlags) \
    X(SDL_GetWindowID) \
    X(SDL_GetWindowPosition) \
    X(SDL_GetWindowSize) \
    X(SDL_HideWindow) \
    X(SDL_Init) \
    X(SDL_InitSubSystem) \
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
    X(SDL_SetWindowSize) \
    X(SDL_SetWindowTitle) \
    X(SDL_ShowCursor) \
    X(SDL_ShowMessageBox) \
    X(SDL_ShowWindow) \
    X(SDL_UpdateTexture)

namespace qz::sdl {

struct Api {
#define QZ_SDL_ENTRY(name) decltype(&::name) name = nullptr;
    QZ_SDL_FUNCTIONS(QZ_SDL_ENTRY)
#undef QZ_SDL_ENTRY
};

extern Api api;

// Loads libSDL2 and fills the table once; false with the reason when the
// library or one of its functions is missing.
bool load(std::string& error);

}  // namespace qz::sdl

#ifndef QZ_SDL_API_DEFINITION
#define SDL_CloseAudioDevice qz::sdl::api.SDL_CloseAudioDevice
#define SDL_CreateRenderer qz::sdl::api.SDL_CreateRenderer
#define SDL_CreateTexture qz::sdl::api.SDL_CreateTexture
#define SDL_CreateWindow qz::sdl::api.SDL_CreateWindow
#define SDL_Delay qz::sdl::api.SDL_Delay
#define SDL_DestroyRenderer qz::sdl::api.SDL_DestroyRenderer
#define SDL_DestroyTexture qz::sdl::api.SDL_DestroyTexture
#define SDL_DestroyWindow qz::sdl::api.SDL_DestroyWindow
#define SDL_GetDesktopDisplayMode qz::sdl::api.SDL_GetDesktopDisplayMode
#define SDL_GetDisplayUsableBounds qz::sdl::api.SDL_GetDisplayUsableBounds
#define SDL_GetError qz::sdl::api.SDL_GetError
#define SDL_GetGlobalMouseState qz::sdl::api.SDL_GetGlobalMouseState
#define SDL_GetMouseFocus qz::sdl::api.SDL_GetMouseFocus
#define SDL_GetMouseState qz::sdl::api.SDL_GetMouseState
#define SDL_GetRendererOutputSize qz::sdl::api.SDL_GetRendererOutputSize
#define SDL_GetTicks qz::sdl::api.SDL_GetTicks
#define SDL_GetWindowFlags qz::sdl::api.SDL_GetWindowFlags
#define SDL_GetWindowID qz::sdl::api.SDL_GetWindowID
#define SDL_GetWindowPosition qz::sdl::api.SDL_GetWindowPosition
#define SDL_GetWindowSize qz::sdl::api.SDL_GetWindowSize
#define SDL_HideWindow qz::sdl::api.SDL_HideWindow
#define SDL_Init qz::sdl::api.SDL_Init
#define SDL_InitSubSystem qz::sdl::api.SDL_InitSubSystem
#define SDL_OpenAudioDevice qz::sdl::api.SDL_OpenAudioDevice
#define SDL_PauseAudioDevice qz::sdl::api.SDL_PauseAudioDevice
#define SDL_PollEvent qz::sdl::api.SDL_PollEvent
#define SDL_Quit qz::sdl::api.SDL_Quit
#define SDL_QuitSubSystem qz::sdl::api.SDL_QuitSubSystem
#define SDL_RaiseWindow qz::sdl::api.SDL_RaiseWindow
#define SDL_RenderClear qz::sdl::api.SDL_RenderClear
#define SDL_RenderCopy qz::sdl::api.SDL_RenderCopy
#define SDL_RenderPresent qz::sdl::api.SDL_RenderPresent
#define SDL_RestoreWindow qz::sdl::api.SDL_RestoreWindow
#define SDL_SetHint qz::sdl::api.SDL_SetHint
#define SDL_SetRenderDrawColor qz::sdl::api.SDL_SetRenderDrawColor
#define SDL_SetWindowSize qz::sdl::api.SDL_SetWindowSize
#define SDL_SetWindowTitle qz::sdl::api.SDL_SetWindowTitle
#define SDL_ShowCursor qz::sdl::api.SDL_ShowCursor
#define SDL_ShowMessageBox qz::sdl::api.SDL_ShowMessageBox
#define SDL_ShowWindow qz::sdl::api.SDL_ShowWindow
#define SDL_UpdateTexture qz::sdl::api.SDL_UpdateTexture
#endif
