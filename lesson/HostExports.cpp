// The host side's exported functions: each fetches the host object and calls the
// operation of the same name with its arguments unchanged.

#include "KestruneLumerin.h"
#include "lesson/CKestruneLumerin.h"

extern "C" {

// Callers of this pointer and of the flat functions below act on the same host object. The object
// belongs to the library, so the pointer must not be used after FreeLibrary.
IKestruneLumerin* __cdecl KestruneLumerinInstance(void) {
  return &CKestruneLumerin::Instance();
}

bool __cdecl IKestruneLumerin_RunServer(void) { return CKestruneLumerin::Instance().RunServer(); }

// The link raises status 0 on the thread that runs StartHost and status 1 on the peer-connect
// thread, so reports do not come from one fixed thread.
void __cdecl IKestruneLumerin_RegisterConnectionStatus(ConnectionStatusCallback callback) {
  CKestruneLumerin::Instance().RegisterConnectionStatus(callback);
}

void __cdecl IKestruneLumerin_RegisterOnReady(ReadyCallback callback) {
  CKestruneLumerin::Instance().RegisterOnReady(callback);
}

void __cdecl IKestruneLumerin_RegisterOnClose(CloseCallback callback) {
  CKestruneLumerin::Instance().RegisterOnClose(callback);
}

// The listening thread hands each message to its listener before acknowledging it, so slow work
// there holds up the peer's send.
void __cdecl IKestruneLumerin_RegisterOnReceiveAnswer(ReceiveAnswerCallback callback) {
  CKestruneLumerin::Instance().RegisterOnReceiveAnswer(callback);
}

void __cdecl IKestruneLumerin_OnSuspend(void) { CKestruneLumerin::Instance().OnSuspend(); }

void __cdecl IKestruneLumerin_OnResume(void) { CKestruneLumerin::Instance().OnResume(); }

void __cdecl IKestruneLumerin_OnCheckPoint(int value) {
  CKestruneLumerin::Instance().OnCheckPoint(value);
}

// The pointers are passed on unread; any check of them is left to OnExercise.
void __cdecl IKestruneLumerin_OnExercise(int a, const char* s1, const char* s2, int b,
                                         const char* s3) {
  CKestruneLumerin::Instance().OnExercise(a, s1, s2, b, s3);
}

}  // extern "C"
