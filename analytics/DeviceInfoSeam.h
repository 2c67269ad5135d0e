#pragma once

#include <windows.h>

struct IWbemLocator;
struct IWbemServices;

// What collectDeviceInfo asks of the platform, replaceable by tests (to make WMI
// unreachable and to point the registry way at keys of their own). Constant-initialised,
// so it is usable before and after every file-scope object.
struct DevicePlatform {
  // Creates the WMI locator and connects it to ROOT\CIMV2; either out stays null when
  // that step fails. The caller releases both.
  void (*connectWmi)(IWbemLocator** locator, IWbemServices** services);
  // Opens subKey of HKEY_LOCAL_MACHINE with the given access (view flags included).
  LSTATUS (*openMachineKey)(const wchar_t* subKey, REGSAM access, HKEY* key);
};

extern DevicePlatform devicePlatform;

// The real ones.
void connectWmiServices(IWbemLocator** locator, IWbemServices** services);
LSTATUS openLocalMachineKey(const wchar_t* subKey, REGSAM access, HKEY* key);

// The WMI way of collectDeviceInfo: fills the strings from the two queries.
void readDeviceInfoFromWmi(IWbemServices* services);
