#include <windows.h>

// The library's state lives in file-scope objects and in the host object, built on first
// use; loading starts no thread and opens no file, so there is nothing to do here.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
