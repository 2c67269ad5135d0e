// Device and host data: the WMI way on Wine, the registry way through the platform seam
// (registry keys of the test's own under HKEY_CURRENT_USER), and the host executable's
// version and locale read by a probe program started as a child.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/DeviceInfo.h"
#include "analytics/DeviceInfoSeam.h"
#include "common/Utf8.h"

namespace {

std::wstring ownDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.rfind(L'\\') + 1);
}

// Runs a probe from this program's folder and returns its standard output; every wait is
// bounded.
std::string runProbe(const wchar_t* exe) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "<no pipe>";
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi = {};
  std::wstring cmd = L"\"" + ownDirectory() + exe + L"\"";
  const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return "<not started>";
  }
  // The probe's output fits the pipe's buffer, so it can end before anything is read.
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  std::string out;
  char buf[256];
  DWORD got = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(readEnd);
  return out;
}

std::string lineValue(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + key.size() + 1;
  const size_t end = out.find_first_of("\r\n", start);
  return out.substr(start, end - start);
}

TEST(HostVersion, ReadFromTheExecutablesVersionResource) {
  EXPECT_EQ("1.2.3.4", lineValue(runProbe(L"HostDataProbe1234.exe"), "version"));
  EXPECT_EQ("65535.65535.65535.65535", lineValue(runProbe(L"HostDataProbeMax.exe"), "version"));
  EXPECT_EQ("", lineValue(runProbe(L"HostDataProbeNone.exe"), "version"));
}

TEST(HostPath, IsThisProgramsExecutable) {
  const std::string path = getHostExePathUtf8();
  EXPECT_EQ(WideToUtf8(ownDirectory()) + "DeviceInfoTest.exe", path);
}

void resetDeviceStrings(const char* value) {
  deviceSerial = value;
  deviceManufacturer = value;
  deviceOsVersion = value;
}

TEST(DeviceWmi, FillsTheThreeStrings) {
  resetDeviceStrings("");
  collectDeviceInfo();
  EXPECT_FALSE(deviceSerial.empty());
  EXPECT_FALSE(deviceManufacturer.empty());
  // major.minor.build
  EXPECT_EQ(2, std::count(deviceOsVersion.begin(), deviceOsVersion.end(), '.')) << deviceOsVersion;
}

TEST(DeviceWmi, KeepsTheCallersSingleThreadedApartment) {
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  resetDeviceStrings("");
  collectDeviceInfo();
  EXPECT_FALSE(deviceOsVersion.empty());
  // Still single-threaded, and initialised exactly once more than before: one uninit each.
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  CoUninitialize();
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  CoUninitialize();
}

// The registry way: WMI unreachable, keys of the test's own.
struct FakeValue {
  const wchar_t* name;
  DWORD type;
  std::wstring text;  // for REG_SZ
  DWORD number;       // for REG_DWORD
};
struct FakeKey {
  const wchar_t* subKey;
  std::vector<FakeValue> values;
};

std::wstring fakeRoot;
bool refuse64BitView = false;
std::vector<REGSAM> requestedViews;

void noWmi(IWbemLocator** locator, IWbemServices** services) {
  *locator = nullptr;
  *services = nullptr;
}

LSTATUS openFakeKey(const wchar_t* subKey, REGSAM access, HKEY* key) {
  requestedViews.push_back(access);
  if (refuse64BitView && (access & KEY_WOW64_64KEY)) return ERROR_FILE_NOT_FOUND;
  return RegOpenKeyExW(HKEY_CURRENT_USER, (fakeRoot + L"\\" + subKey).c_str(), 0,
                       access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY), key);
}

class DeviceRegistry : public testing::Test {
 protected:
  void SetUp() override {
    fakeRoot = L"Software\\LumerinStoreTest\\" + std::to_wstring(GetCurrentProcessId());
    saved = devicePlatform;
    devicePlatform = {noWmi, openFakeKey};
    refuse64BitView = false;
    requestedViews.clear();
    resetDeviceStrings("old");
  }
  void TearDown() override {
    devicePlatform = saved;
    RegDeleteTreeW(HKEY_CURRENT_USER, fakeRoot.c_str());
  }
  void make(const FakeKey& k) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (fakeRoot + L"\\" + k.subKey).c_str(),
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    for (const auto& v : k.values) {
      if (v.type == REG_DWORD) {
        RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), 4);
      } else {
        RegSetValueExW(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.text.c_str()),
                       DWORD((v.text.size() + 1) * sizeof(wchar_t)));
      }
    }
    RegCloseKey(key);
  }
  DevicePlatform saved;
};

const wchar_t kCrypto[] = L"SOFTWARE\\Microsoft\\Cryptography";
const wchar_t kVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct RegistryCase {
  const char* name;
  std::vector<FakeKey> keys;
  const char* serial;
  const char* osVersion;
};

const RegistryCase kRegistryCases[] = {
    {"major_minor_build",
     {{kCrypto, {{L"MachineGuid", REG_SZ, L"guid-1", 0}}},
      {kVersion,
       {{L"CurrentMajorVersionNumber", REG_DWORD, L"", 10},
        {L"CurrentMinorVersionNumber", REG_DWORD, L"", 0},
        {L"CurrentBuildNumber", REG_SZ, L"123", 0},
        {L"CurrentVersion", REG_SZ, L"6.3", 0}}}},
     "guid-1",
     "10.0.123"},
    {"no_major_uses_current_version",
     {{kCrypto, {{L"MachineGuid", REG_SZ, L"guid-2", 0}}},
      {kVersion, {{L"CurrentVersion", REG_SZ, L"6.1", 0}, {L"CurrentBuildNumber", REG_SZ, L"760", 0}}}},
     "guid-2",
     "6.1.760"},
    {"empty_keys_give_defaults", {{kCrypto, {}}, {kVersion, {}}}, "bad", "0.0"},
    {"neither_key_keeps_old_strings", {}, "old", "old"},
    {"non_ascii_serial",
     {{kCrypto, {{L"MachineGuid", REG_SZ, L"g\u00fcid-\u4e2d", 0}}}},
     "g\xc3\xbc" "id-\xe4\xb8\xad",
     "old"},
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class DeviceRegistryTable : public DeviceRegistry,
                            public testing::WithParamInterface<RegistryCase> {};

TEST_P(DeviceRegistryTable, Fallback) {
  const auto& c = GetParam();
  for (const auto& k : c.keys) make(k);
  collectDeviceInfo();
  EXPECT_EQ(c.serial, deviceSerial);
  EXPECT_EQ(c.osVersion, deviceOsVersion);
  EXPECT_EQ("Microsoft Corporation", deviceManufacturer);
}

INSTANTIATE_TEST_SUITE_P(Registry, DeviceRegistryTable, testing::ValuesIn(kRegistryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DeviceRegistry, TriesThe64BitViewThenThe32BitView) {
  make({kCrypto, {{L"MachineGuid", REG_SZ, L"guid-32", 0}}});
  refuse64BitView = true;
  collectDeviceInfo();
  EXPECT_EQ("guid-32", deviceSerial);
  ASSERT_GE(requestedViews.size(), 2u);
  EXPECT_EQ(REGSAM(KEY_READ | KEY_WOW64_64KEY), requestedViews[0]);
  EXPECT_EQ(REGSAM(KEY_READ | KEY_WOW64_32KEY), requestedViews[1]);
}

TEST_F(DeviceRegistry, ReadRegistryStringBoundsAndTerminators) {
  const std::wstring big(600, L'x');  // 1202 bytes with its NUL: more than the buffer
  make({kCrypto, {{L"Big", REG_SZ, big, 0}, {L"Fits", REG_SZ, std::wstring(511, L'y'), 0}}});
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, openFakeKey(kCrypto, KEY_ALL_ACCESS, &key));
  // Two texts in one value: only the first counts.
  const wchar_t multi[] = L"first\0second\0";
  RegSetValueExW(key, L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  // No terminator at all: every unit counts.
  const wchar_t bare[] = {L'a', L'b', L'c'};
  RegSetValueExW(key, L"Bare", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bare), sizeof bare);

  std::wstring out = L"unset";
  EXPECT_EQ(ERROR_MORE_DATA, readRegistryString(key, L"Big", &out, L"dflt"));
  EXPECT_EQ(L"dflt", out);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, readRegistryString(key, L"Missing", &out, L"dflt"));
  EXPECT_EQ(L"dflt", out);
  EXPECT_EQ(ERROR_SUCCESS, readRegistryString(key, L"Fits", &out, L"dflt"));
  EXPECT_EQ(std::wstring(511, L'y'), out);
  EXPECT_EQ(ERROR_SUCCESS, readRegistryString(key, L"Multi", &out, L"dflt"));
  EXPECT_EQ(L"first", out);
  EXPECT_EQ(ERROR_SUCCESS, readRegistryString(key, L"Bare", &out, L"dflt"));
  EXPECT_EQ(L"abc", out);
  RegCloseKey(key);
}

}  // namespace
