/* A host as a user builds it against the installed files: the public header and one
 * import library, no C runtime, its own entry point. It calls two exports and exits 0
 * when both answered as they should. Built for MSVC (clang, lld-link, KestruneLumerin.lib)
 * and for mingw-w64 (libKestruneLumerin.dll.a). */
#include "KestruneLumerin.h"

static void Say(const char* text) {
  DWORD length = 0;
  DWORD written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void __cdecl OnCheckpoint(void* user, int value) { (void)user; (void)value; }

void __cdecl LinkHostEntry(void) {
  void* sdk = createSDK();
  if (sdk == 0) {
    Say("createSDK gave no handle\n");
    ExitProcess(1);
  }
  if (registerOnCheckpointCallback(sdk, OnCheckpoint) != 1) {
    Say("registerOnCheckpointCallback did not give 1\n");
    ExitProcess(1);
  }
  Say("link host: createSDK and registerOnCheckpointCallback answered\n");
  ExitProcess(0);
}
