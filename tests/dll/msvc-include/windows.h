/* Stand-in windows.h for the link host built in MSVC mode, where no Windows SDK is at
 * hand: the public header needs nothing of windows.h, and the host only the kernel32
 * functions declared here, as the SDK declares them. */
#ifndef LUMERIN_STAND_IN_WINDOWS_H
#define LUMERIN_STAND_IN_WINDOWS_H
typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
#define STD_OUTPUT_HANDLE ((DWORD)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void* data, DWORD size,
                                               DWORD* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#endif
