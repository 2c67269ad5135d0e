/* KestruneLumerin.dll: the lesson link between a host program and a content
 * application on one PC.
 *
 * Every exported function and every callback uses the C calling convention (__cdecl).
 * Texts are NUL-terminated byte strings, carried without conversion; integers are
 * 32-bit signed. The header builds as C and as C++, with mingw-w64 or MSVC.
 *
 * The host object's interface IKestruneLumerin is visible to C++ only: its operations
 * are virtual member functions called with the platform's member-call convention,
 * which C cannot declare portably. From C it is an opaque type; C hosts use the
 * IKestruneLumerin_ functions, which reach the same object.
 *
 * The content side's export "connect" has the name of the sockets function. This
 * header includes windows.h first; when that (or an earlier include) declares the
 * sockets API, "connect" is not declared here and the program reaches this library's
 * through GetProcAddress. Define WIN32_LEAN_AND_MEAN before the first windows.h to keep
 * the sockets API out and this declaration in. */
#ifndef KESTRUNE_LUMERIN_H
#define KESTRUNE_LUMERIN_H

#include <windows.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The library itself exports through its module-definition file. */
#if defined(KESTRUNE_LUMERIN_BUILD)
#define KESTRUNE_LUMERIN_API
#else
#define KESTRUNE_LUMERIN_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host side: callbacks. A null pointer means "none". */
typedef void(__cdecl* ConnectionStatusCallback)(int connected); /* 0 or 1 */
typedef void(__cdecl* ReadyCallback)(void);
typedef void(__cdecl* CloseCallback)(void);
typedef void(__cdecl* ReceiveAnswerCallback)(int value, const char* text);

/* Content side: callbacks. user is the pointer given to the latest registration. The
 * texts of an exercise are valid until the callback returns. */
typedef void(__cdecl* SuspendCallback)(void* user);
typedef void(__cdecl* ResumeCallback)(void* user);
typedef void(__cdecl* ExerciseCallback)(void* user, int a, const char* s1, const char* s2,
                                        int b, const char* s3);
typedef void(__cdecl* CheckpointCallback)(void* user, int value);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The process's one host object. Only pure virtual operations and no virtual
 * destructor: hosts call them by slot, so their order, number and parameters are
 * fixed. Slots 9 to 11 send the content side's notifications from the host; no
 * exported function leads to them. */
struct IKestruneLumerin {
  virtual bool RunServer() = 0;                                         /* slot 0 */
  virtual void RegisterConnectionStatus(ConnectionStatusCallback cb) = 0; /* 1 */
  virtual void RegisterOnReady(ReadyCallback cb) = 0;                    /* 2 */
  virtual void RegisterOnClose(CloseCallback cb) = 0;                    /* 3 */
  virtual void RegisterOnReceiveAnswer(ReceiveAnswerCallback cb) = 0;    /* 4 */
  virtual void OnSuspend() = 0;                                          /* 5 */
  virtual void OnResume() = 0;                                           /* 6 */
  virtual void OnCheckPoint(int value) = 0;                              /* 7 */
  virtual void OnExercise(int a, const char* s1, const char* s2, int b,
                          const char* s3) = 0;                           /* 8 */
  virtual void NotifyReady() = 0;                                        /* 9 */
  virtual void NotifyClose() = 0;                                        /* 10 */
  virtual void AnswerExcercise(int value, const char* text) = 0;         /* 11 */
};
#else
typedef struct IKestruneLumerin IKestruneLumerin;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host side. Each fetches the host object and calls the operation of the same name. */
KESTRUNE_LUMERIN_API IKestruneLumerin* __cdecl KestruneLumerinInstance(void);
KESTRUNE_LUMERIN_API bool __cdecl IKestruneLumerin_RunServer(void);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_RegisterConnectionStatus(
    ConnectionStatusCallback callback);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_RegisterOnReady(ReadyCallback callback);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_RegisterOnClose(CloseCallback callback);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_RegisterOnReceiveAnswer(
    ReceiveAnswerCallback callback);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_OnSuspend(void);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_OnResume(void);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_OnCheckPoint(int value);
KESTRUNE_LUMERIN_API void __cdecl IKestruneLumerin_OnExercise(int a, const char* s1,
                                                              const char* s2, int b,
                                                              const char* s3);

/* Content side. handle is the value the latest createSDK returned. */
KESTRUNE_LUMERIN_API void* __cdecl createSDK(void);
#if !defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
KESTRUNE_LUMERIN_API bool __cdecl connect(void* handle, int context);
#endif
KESTRUNE_LUMERIN_API void __cdecl notifyReady(void* handle);
KESTRUNE_LUMERIN_API void __cdecl answerExcercise(void* handle, int value, const char* text);
KESTRUNE_LUMERIN_API void __cdecl notifyClose(void* handle);
KESTRUNE_LUMERIN_API int __cdecl registerOnSuspendCallback(void* user,
                                                           SuspendCallback callback);
KESTRUNE_LUMERIN_API int __cdecl registerOnResumeCallback(void* user,
                                                          ResumeCallback callback);
KESTRUNE_LUMERIN_API int __cdecl registerOnExerciseCallback(void* user,
                                                            ExerciseCallback callback);
KESTRUNE_LUMERIN_API int __cdecl registerOnCheckpointCallback(void* user,
                                                              CheckpointCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_LUMERIN_H */
