#include "lesson/PipeSecurity.h"

#include <cstdio>

#include "common/Owned.h"

namespace pipe_security {

std::atomic<std::int32_t> pipeSecurityBuilt{0};
SECURITY_ATTRIBUTES pipeSecurity = {};
void* pipeSecurityDescriptor = nullptr;
void* pipeAcl = nullptr;
void* tokenUserBuffer = nullptr;

}  // namespace pipe_security

using namespace pipe_security;

namespace {

void FreeHeapBlock(void*& block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  block = nullptr;
}

void PrintBuildError(const char* step) {
  std::printf("\nBuildSecurityAttributes Error: %s", step);
  std::fflush(stdout);
}

}  // namespace

int GetTokenUserSid(PSID* sid) {
  HANDLE raw = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    if (GetLastError() != ERROR_NO_TOKEN) return 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return 0;
  }
  OwnedHandle token(raw);

  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return 0;
  }
  // A SID left from an earlier failed build is replaced, never leaked.
  FreeHeapBlock(tokenUserBuffer);
  tokenUserBuffer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (tokenUserBuffer == nullptr) return 0;
  if (!GetTokenInformation(token.get(), TokenUser, tokenUserBuffer, size, &size)) {
    FreeHeapBlock(tokenUserBuffer);
    return 0;
  }
  *sid = static_cast<TOKEN_USER*>(tokenUserBuffer)->User.Sid;
  return 1;
}

int BuildSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
  if (pipeSecurityBuilt.load() != 0) return 0;

  // Each step runs only when all before it succeeded; the first failure frees what was
  // allocated and leaves the pipe to the default security until the next try.
  bool ok = true;
  pipeSecurityDescriptor =
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (pipeSecurityDescriptor == nullptr) {
    PrintBuildError("HeapAlloc");
    ok = false;
  }
  if (ok && !InitializeSecurityDescriptor(pipeSecurityDescriptor,
                                          SECURITY_DESCRIPTOR_REVISION)) {
    PrintBuildError("InitializeSecurityDescriptor");
    ok = false;
  }
  PSID user = nullptr;
  if (ok && !GetTokenUserSid(&user)) ok = false;
  if (ok) {
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) +
                          GetLengthSid(user);
    pipeAcl = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, aclSize);
    if (pipeAcl == nullptr) {
      PrintBuildError("HeapAlloc");
      ok = false;
    } else {
      // A failure here shows as the failure of the next step.
      InitializeAcl(static_cast<PACL>(pipeAcl), aclSize, ACL_REVISION);
    }
  }
  if (ok && !AddAccessAllowedAce(static_cast<PACL>(pipeAcl), ACL_REVISION, GENERIC_ALL,
                                 user)) {
    PrintBuildError("AddAccessAllowedAce");
    ok = false;
  }
  if (ok && !SetSecurityDescriptorDacl(pipeSecurityDescriptor, TRUE,
                                       static_cast<PACL>(pipeAcl), FALSE)) {
    PrintBuildError("SetSecurityDescriptorDacl");
    ok = false;
  }
  if (!ok) {
    FreeHeapBlock(pipeSecurityDescriptor);
    FreeHeapBlock(pipeAcl);
    return 0;
  }

  attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes->lpSecurityDescriptor = pipeSecurityDescriptor;
  // Not inheritable: a child of the host (the content application it may launch) would
  // otherwise hold the server end of the host's pipe, keep it open after the host has
  // closed it, and could read what is sent to the host.
  attributes->bInheritHandle = FALSE;
  pipeSecurityBuilt.store(1);
  return 1;
}
