// The WMI way of gathering the machine data.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <string>

#include "analytics/DeviceInfo.h"
#include "analytics/DeviceInfoSeam.h"
#include "common/Owned.h"
#include "common/Utf8.h"

namespace {

// Release gives back the one reference that came with the pointer, so a pointer handed to an owner
// must not also be released by hand.
template <class T>
struct ComTraits {
  using Handle = T*;
  static Handle null() { return nullptr; }
  static void close(Handle h) { h->Release(); }
};
template <class T>
using OwnedCom = Owned<ComTraits<T>>;

// A BSTR carries its length in front of the text and comes from the COM string allocator, so only
// SysFreeString may free it.
struct BstrTraits {
  using Handle = BSTR;
  static Handle null() { return nullptr; }
  static void close(Handle h) { SysFreeString(h); }
};
using OwnedBstr = Owned<BstrTraits>;

// A property that cannot be read as text gives the empty text.
std::string readTextProperty(IWbemClassObject* object, const wchar_t* name) {
  VARIANT value;
  VariantInit(&value);
  std::string text;
  // The type is checked before bstrVal is touched because VARIANT is a union: a property without a
  // value arrives as VT_NULL, and its bstrVal would mean nothing.
  if (SUCCEEDED(object->Get(name, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
      value.bstrVal != nullptr) {
    text = WideToUtf8(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)));
  }
  // Frees the string that Get stored in value, so the conversion to text has to come first.
  VariantClear(&value);
  return text;
}

// Runs query and hands each returned object to read; the last object counts. A query that
// gives no enumerator reads nothing.
template <class Read>
void forEachObject(IWbemServices* services, const wchar_t* query, Read read) {
  // A string that cannot be allocated skips the query rather than raising.
  OwnedBstr language(SysAllocString(L"WQL"));
  OwnedBstr text(SysAllocString(query));
  if (!language || !text) return;
  IEnumWbemClassObject* rawEnum = nullptr;
  // With these flags ExecQuery returns before the results are ready, so a query can still fail
  // later, inside Next.
  if (FAILED(services->ExecQuery(language.get(), text.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                 nullptr, &rawEnum)) ||
      rawEnum == nullptr) {
    return;
  }
  OwnedCom<IEnumWbemClassObject> enumerator(rawEnum);
  for (;;) {
    IWbemClassObject* rawObject = nullptr;
    ULONG returned = 0;
    enumerator.get()->Next(WBEM_INFINITE, 1, &rawObject, &returned);
    // The count decides, not the status of Next: the end of the results and an error both return
    // no object and end the loop.
    if (returned == 0 || rawObject == nullptr) break;
    // Released at the end of each pass, so read must copy what it needs and not keep the pointer.
    OwnedCom<IWbemClassObject> object(rawObject);
    read(object.get());
  }
}

}  // namespace

void connectWmiServices(IWbemLocator** locator, IWbemServices** services) {
  *locator = nullptr;
  *services = nullptr;
  IWbemLocator* rawLocator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWbemLocator, reinterpret_cast<void**>(&rawLocator))) ||
      rawLocator == nullptr) {
    return;
  }
  *locator = rawLocator;
  OwnedBstr space(SysAllocString(L"ROOT\\CIMV2"));
  // The locator has already been handed out here, so the caller can receive a locator with null
  // services and still has to release it.
  if (!space) return;
  IWbemServices* rawServices = nullptr;
  if (SUCCEEDED(rawLocator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                          nullptr, &rawServices))) {
    *services = rawServices;
  } else if (rawServices != nullptr) {
    rawServices->Release();
  }
}

void readDeviceInfoFromWmi(IWbemServices* services) {
  // Has to precede the queries: WMI acts under the caller's identity, which the proxy must let it
  // impersonate.
  CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  // No returned object leaves deviceSerial as it was, whereas an object without a readable UUID
  // sets it to the empty text.
  forEachObject(services, L"SELECT * FROM Win32_ComputerSystemProduct",
                [](IWbemClassObject* o) { deviceSerial = readTextProperty(o, L"UUID"); });
  forEachObject(services, L"Select * from Win32_OperatingSystem", [](IWbemClassObject* o) {
    deviceManufacturer = readTextProperty(o, L"Manufacturer");
    deviceOsVersion = readTextProperty(o, L"Version");
  });
}
