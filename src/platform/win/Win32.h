// <windows.h> for the Windows side of the platform facilities. Include it
// last: it defines the system's names (ERROR_*, EV_*, WM_*, INFINITE, ...) as
// macros, which would otherwise rewrite our own declarations of the same names
// in the headers above it. Past this point the macros and our constants carry
// the same values, so either may be used; our functions that share a name
// with a Win32 macro are freed of it here.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef OutputDebugString
#undef PostMessage
#undef PostThreadMessage
#undef GetMessage
#undef PeekMessage
#undef DispatchMessage
#undef ReplaceFile
#undef GetFileType

namespace platform::win {

inline HANDLE ToHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline std::intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace platform::win
