// Machine and host data: the device strings (WMI, else the registry), the host
// executable's path and version, the user's locale.
#include "analytics/DeviceInfo.h"

#include <windows.h>
#include <objbase.h>
#include <wbemidl.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "analytics/DeviceInfoSeam.h"
#include "common/Utf8.h"

LSTATUS openLocalMachineKey(const wchar_t* subKey, REGSAM access, HKEY* key) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, access, key);
}

// Both WMI connection and registry key opening go through this table, so replacing an entry
// redirects every such call in the code below.
DevicePlatform devicePlatform = {connectWmiServices, openLocalMachineKey};

namespace {

// Room for 512 UTF-16 units. A longer value makes the query fail, and readRegistryString then
// leaves the default in place.
const DWORD kRegistryBufferBytes = 1024;

// The 64-bit view first, so a 32-bit process on 64-bit Windows reads the real values.
bool openEitherView(const wchar_t* subKey, HKEY* key) {
  *key = nullptr;
  if (devicePlatform.openMachineKey(subKey, KEY_READ | KEY_WOW64_64KEY, key) == ERROR_SUCCESS)
    return true;
  *key = nullptr;
  // On success through either view the caller owns the key and must close it.
  return devicePlatform.openMachineKey(subKey, KEY_READ | KEY_WOW64_32KEY, key) ==
         ERROR_SUCCESS;
}

// A value that is missing or larger than four bytes reads as 0, so callers cannot tell it from a
// stored 0.
DWORD readRegistryDword(HKEY key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    // The buffer's content is not defined after a failed query, so a literal 0 is returned instead
    // of value.
    return 0;
  }
  return value;
}

// Each key is handled on its own: one that cannot be opened leaves its device string as it was,
// and the other is still tried.
void readDeviceInfoFromRegistry() {
  HKEY key = nullptr;
  if (openEitherView(L"SOFTWARE\\Microsoft\\Cryptography", &key)) {
    std::wstring guid;
    // With the key open but the value unreadable, the serial becomes "bad". It is then no longer
    // empty, which is the condition for gathering the device data again.
    readRegistryString(key, L"MachineGuid", &guid, L"bad");
    deviceSerial = WideToUtf8(guid);
    RegCloseKey(key);
  }
  if (openEitherView(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &key)) {
    std::wstring build;
    readRegistryString(key, L"CurrentBuildNumber", &build, L"0");
    const std::string buildText = WideToUtf8(build);
    const DWORD major = readRegistryDword(key, L"CurrentMajorVersionNumber");
    const DWORD minor = readRegistryDword(key, L"CurrentMinorVersionNumber");
    char text[100];
    // Windows versions before 10 lack the numeric major value, so 0 selects the older
    // "CurrentVersion" text. Major 10, minor 0 and build "19045" give "10.0.19045"; "6.1" with
    // build "7601" gives "6.1.7601".
    if (major != 0) {
      std::snprintf(text, sizeof text, "%d.%d.%s", int(major), int(minor), buildText.c_str());
    } else {
      std::wstring version;
      readRegistryString(key, L"CurrentVersion", &version, L"0");
      // snprintf cuts the result at 99 characters, so long registry texts cannot overrun the
      // buffer.
      std::snprintf(text, sizeof text, "%s.%s", WideToUtf8(version).c_str(), buildText.c_str());
    }
    deviceOsVersion = text;
    RegCloseKey(key);
  }
  deviceManufacturer = "Microsoft Corporation";
}

}  // namespace

void collectDeviceInfo() {
  // This fails when the thread already runs COM in another apartment mode. Work goes on under that
  // mode, and the result is kept to decide on the matching CoUninitialize.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // In a process whose COM security is already set, that setting stays.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  devicePlatform.connectWmi(&locator, &services);
  if (services != nullptr) {
    // WMI that answers with no objects is not completed from the registry.
    readDeviceInfoFromWmi(services);
    services->Release();
  } else {
    readDeviceInfoFromRegistry();
  }
  // A locator can exist without services, so it is released separately, and before COM is closed
  // because it is a COM object.
  if (locator != nullptr) locator->Release();
  // S_FALSE, meaning COM was already initialised in this mode, also counts as success and needs
  // its own CoUninitialize.
  if (SUCCEEDED(init)) CoUninitialize();
}

// The default is written to out first, so a failed query leaves it there while the status tells
// the caller why.
LSTATUS readRegistryString(HKEY key, const std::wstring& name, std::wstring* out,
                           const std::wstring& defaultValue) {
  *out = defaultValue;
  wchar_t buffer[kRegistryBufferBytes / sizeof(wchar_t)];
  DWORD size = kRegistryBufferBytes;
  const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(buffer), &size);
  if (status != ERROR_SUCCESS) return status;
  // The size is in bytes and registry strings need not be terminated, so the text ends at the
  // first null or at the end of the data. "7601" stored with its terminator is 10 bytes, 5 units,
  // and 4 are kept.
  const size_t units = size / sizeof(wchar_t);
  size_t end = 0;
  while (end < units && buffer[end] != L'\0') ++end;
  out->assign(buffer, end);
  return ERROR_SUCCESS;
}

namespace {

// The executable's path as the system gives it (cut to 260 characters); "" on failure.
std::wstring hostExePath() {
  wchar_t buffer[MAX_PATH + 1];
  // A null module means the process's executable, even when this code runs inside a DLL. For a
  // path that is too long the call returns the full buffer size, which is why the loop below also
  // stops at MAX_PATH.
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH + 1);
  if (n == 0) return std::wstring();
  size_t end = 0;
  while (end < n && end < MAX_PATH && buffer[end] != L'\0') ++end;
  return std::wstring(buffer, end);
}

}  // namespace

std::string getHostExePathUtf8() { return WideToUtf8(hostExePath()); }

std::string getUserLocaleName() {
  wchar_t buffer[50];
  // The count includes the terminator: "en-US" returns 6, 5 units are kept and the result is
  // "en_US". A name that does not fit in the buffer makes the call fail and gives "".
  const int n = GetUserDefaultLocaleName(buffer, 50);
  if (n <= 0) return std::string();
  std::string name = WideToUtf8(std::wstring(buffer, size_t(n - 1)));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string getHostAppVersion() {
  const std::wstring path = hostExePath();
  if (path.empty()) return std::string();
  DWORD ignored = 0;
  // A size of 0 means the version data could not be found or read, as with an executable that has
  // no version resource.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::string();
  std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
  if (!block || !GetFileVersionInfoW(path.c_str(), 0, size, block.get())) return std::string();
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // The root block "\\" holds the fixed version numbers. info points into block, so block must
  // stay alive until the text is formatted.
  if (!VerQueryValueW(block.get(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      length == 0 || info == nullptr) {
    return std::string();
  }
  char text[100];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(HIWORD(info->dwFileVersionMS)),
                int(LOWORD(info->dwFileVersionMS)), int(HIWORD(info->dwFileVersionLS)),
                int(LOWORD(info->dwFileVersionLS)));
  return text;
}
