#include <windows.h>

#include "analytics/BiTaskWorker.h"
#include "common/LibraryThread.h"
#include "lesson/CKestruneLumerin.h"
#include "lesson/ContentSide.h"

namespace {

// What FreeLibrary may wait in all, for every thread of the library together.
constexpr DWORD kUnloadBoundMs = 3000;

// The system DLLs this one brings in whose code a thread of the library may be running
// when the bound passes (an exchange, a WMI query); kept with the image then.
const wchar_t* const kImportsKeptWithImage[] = {L"winhttp.dll", L"ole32.dll", L"oleaut32.dll",
                                                L"version.dll", L"shlwapi.dll", nullptr};

// Runs before the runtime destroys any file-scope object. Every thread the library
// started is ended within one bound; a thread that is still inside then (a program's
// callback that does not return) keeps the image mapped, and the pipes are cut anyway.
void StopLibrary() {
  const Deadline deadline(kUnloadBoundMs);
  library_threads::BeginUnload();
  StopContentSideAtUnload(deadline);
  if (CKestruneLumerin* host = CKestruneLumerin::IfBuilt()) host->StopAtUnload(deadline);
  biStopWorkers(deadline);
  library_threads::SettleAtUnload(deadline, kImportsKeptWithImage);
}

}  // namespace

// Loading starts no thread and opens no file. At process exit the other threads are gone
// already and nothing is waited for.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) StopLibrary();
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) library_threads::BeginProcessExit();
  return TRUE;
}
