#pragma once

#include <windows.h>
#include <winhttp.h>

// The two WinHTTP calls whose failures the local service cannot bring about (a system
// that refuses the secure-protocols option, a read that fails after data was announced).
// The real functions unless a test puts its own in.
namespace https_seam {

using SetOption = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
using ReadData = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);

extern SetOption setOption;
extern ReadData readData;

}  // namespace https_seam
