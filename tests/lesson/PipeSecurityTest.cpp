// Access control of the host's pipe: one entry, full access for the user who created it.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <vector>

#include "KestruneLumerin.h"
#include "lesson/PipeSecurity.h"

namespace {

// Returns the raw TOKEN_USER block of the process token, or an empty vector when the token cannot
// be opened or read. The SID it points to lies in the same buffer, so the bytes must stay in place
// while the SID is used.
std::vector<char> ProcessUser() {
  HANDLE token = nullptr;
  std::vector<char> buffer;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
  DWORD size = 0;
  // With no buffer this call fails by design and only stores the needed byte count in size, since
  // a SID's length varies.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
  CloseHandle(token);
  return buffer;
}

// The result points into tokenUser's storage: the vector must not be empty, and must outlive the
// pointer.
PSID SidOf(std::vector<char>& tokenUser) {
  return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// The DACL holds exactly one entry: access allowed, all access, for user.
void ExpectOnlyUser(PACL dacl, PSID user) {
  // A null DACL would grant everyone full access. A failed ASSERT leaves only this helper, so the
  // calling test runs on.
  ASSERT_NE(nullptr, dacl);
  ASSERT_EQ(1, dacl->AceCount);
  void* entry = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &entry));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
  // The SID is stored inline at the end of the entry; SidStart is merely its first DWORD.
  EXPECT_TRUE(EqualSid(&allowed->SidStart, user));
  // Stored as asked, or mapped to the pipe's specific rights.
  const ACCESS_MASK mask = allowed->Mask;
  EXPECT_TRUE(mask == GENERIC_ALL || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) << mask;
}

}  // namespace

TEST(PipeSecurity, BuildsOncePerProcessForTheTokenUser) {
  using namespace pipe_security;
  std::vector<char> user = ProcessUser();
  ASSERT_FALSE(user.empty());

  PSID sid = nullptr;
  ASSERT_EQ(1, GetTokenUserSid(&sid));
  EXPECT_TRUE(EqualSid(sid, SidOf(user)));

  // Expects 1 only from the first build, so nothing earlier in this process may have built the
  // attributes.
  EXPECT_EQ(1, BuildSecurityAttributes(&pipeSecurity));
  EXPECT_EQ(0, BuildSecurityAttributes(&pipeSecurity)) << "built once per process";
  EXPECT_EQ(1, pipeSecurityBuilt.load());
  EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), pipeSecurity.nLength);
  EXPECT_FALSE(pipeSecurity.bInheritHandle) << "children must not hold the host's pipe";

  // Both flags start opposite to the expected values, so a call that left them untouched would
  // fail the checks.
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(pipeSecurity.lpSecurityDescriptor, &present, &dacl,
                                        &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ExpectOnlyUser(dacl, SidOf(user));
}

TEST(PipeSecurity, HostPipeReadBackNamesTheCreatingUserOnly) {
  std::vector<char> user = ProcessUser();
  ASSERT_FALSE(user.empty());
  ASSERT_TRUE(IKestruneLumerin_RunServer());

  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Retries for up to 3 s until the pipe can be opened; the unsigned subtraction stays right when
  // the tick count wraps.
  for (DWORD start = GetTickCount(); GetTickCount() - start < 3000; Sleep(20)) {
    pipe = CreateFileW(L"\\\\.\\Pipe\\MyNamedPipe_Server", GENERIC_READ | READ_CONTROL, 0,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
  }
  ASSERT_NE(INVALID_HANDLE_VALUE, pipe) << GetLastError();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(DWORD(ERROR_SUCCESS),
            GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor));
  // dacl points into descriptor, so it is checked before LocalFree and never freed itself.
  ExpectOnlyUser(dacl, SidOf(user));
  LocalFree(descriptor);
  CloseHandle(pipe);
}
