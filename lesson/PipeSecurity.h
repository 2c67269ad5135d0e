#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

// Access control of the host's pipe: a DACL that grants the user who created the pipe
// full access and nobody else any. Built once per process; what a successful build
// allocated lives until the process ends.
namespace pipe_security {

// 1 once pipeSecurity is complete.
extern std::atomic<std::int32_t> pipeSecurityBuilt;
// The attributes the host's pipe is created with once built.
extern SECURITY_ATTRIBUTES pipeSecurity;
// Process-heap blocks behind pipeSecurity; freed and cleared after a failed build.
extern void* pipeSecurityDescriptor;
extern void* pipeAcl;
extern void* tokenUserBuffer;

}  // namespace pipe_security

// Fills attributes (always pipe_security::pipeSecurity) once per process. 1 when this
// call completed them; 0 otherwise, also when an earlier call had. Callers test
// pipeSecurityBuilt instead of the result.
int BuildSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

// 1 and the user SID of the current thread's token (or, when the thread does not
// impersonate, of the process token) in sid; 0 when it cannot be read. The SID points
// into tokenUserBuffer.
int GetTokenUserSid(PSID* sid);
