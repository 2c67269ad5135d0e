#pragma once

#include <windows.h>

#include <string>

// Machine data, UTF-8, empty at load; written only by collectDeviceInfo while the logger
// initialises and read into every event afterwards (no lock).
extern std::string deviceSerial;        // machine identifier
extern std::string deviceManufacturer;  // maker of the operating system
extern std::string deviceOsVersion;     // major.minor.build

// Fills the three device strings from WMI, or from the registry when WMI cannot be reached.
void collectDeviceInfo();

// Reads value name of key as UTF-16 text into *out (at most 1024 bytes); *out is
// defaultValue when the value cannot be read. Returns the registry's status.
LSTATUS readRegistryString(HKEY key, const std::wstring& name, std::wstring* out,
                           const std::wstring& defaultValue);

// Full path of the process's executable (not this library), UTF-8; "" when unreadable.
std::string getHostExePathUtf8();
// The user's default locale name with '_' for '-'; "" when unreadable.
std::string getUserLocaleName();
// The host executable's file version "a.b.c.d"; "" without a version resource.
std::string getHostAppVersion();
