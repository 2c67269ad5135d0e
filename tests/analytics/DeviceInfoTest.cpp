// Device and host data: the WMI way on Wine, the registry way through the platform seam
// (registry keys of the test's own under HKEY_CURRENT_USER), and the host executable's
// version and locale read by a probe program started as a child.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "analytics/DeviceInfo.h"
#include "analytics/DeviceInfoSeam.h"
#include "common/Utf8.h"

namespace {

// Returns the folder with its trailing backslash, so that a file name can be appended directly:
// C:\t\DeviceInfoTest.exe gives C:\t\. The length returned by the call bounds the string, not a
// terminator.
std::wstring ownDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.rfind(L'\\') + 1);
}

// Runs a probe from this program's folder and returns its standard output; every wait is
// bounded.
std::string runProbe(const wchar_t* exe) {
  // The TRUE makes both pipe ends inheritable; the read end is taken back out just below, so that
  // only the write end reaches the child.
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
  // Quoted because the folder may contain spaces. The string must be writable, as CreateProcessW
  // may modify the command line it is given.
  std::wstring cmd = L"\"" + ownDirectory() + exe + L"\"";
  const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &si, &pi);
  // This copy of the write end has to go before the reading starts: ReadFile reports the end of
  // the pipe only once the last write handle is closed, so the loop below would otherwise block
  // for good after the probe has ended.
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

// The second probe has the largest value in each 16-bit part of a version. The third must print
// the key with nothing after it; a probe that did not start or printed no such line would give
// "<missing>" and fail.
TEST(HostVersion, ReadFromTheExecutablesVersionResource) {
  EXPECT_EQ("1.2.3.4", lineValue(runProbe(L"HostDataProbe1234.exe"), "version"));
  EXPECT_EQ("65535.65535.65535.65535", lineValue(runProbe(L"HostDataProbeMax.exe"), "version"));
  EXPECT_EQ("", lineValue(runProbe(L"HostDataProbeNone.exe"), "version"));
}

// The file name is spelled out here, so the test holds only while the program is built under this
// name.
TEST(HostPath, IsThisProgramsExecutable) {
  const std::string path = getHostExePathUtf8();
  EXPECT_EQ(WideToUtf8(ownDirectory()) + "DeviceInfoTest.exe", path);
}

// Gives the three global results a known value before a run. Starting from "" shows that something
// was filled in; starting from "old" also tells a string set to empty from one left alone.
void resetDeviceStrings(const char* value) {
  deviceSerial = value;
  deviceManufacturer = value;
  deviceOsVersion = value;
}

// Runs on whatever devicePlatform holds outside the fixtures, which is why they put it back. The
// values depend on the machine, so only their presence and the shape of the version are checked.
TEST(DeviceWmi, FillsTheThreeStrings) {
  resetDeviceStrings("");
  collectDeviceInfo();
  EXPECT_FALSE(deviceSerial.empty());
  EXPECT_FALSE(deviceManufacturer.empty());
  // major.minor.build
  EXPECT_EQ(2, std::count(deviceOsVersion.begin(), deviceOsVersion.end(), '.')) << deviceOsVersion;
}

// The caller has already chosen an apartment, so collectDeviceInfo has to work within it and leave
// the thread's COM initialisation count as it found it.
TEST(DeviceWmi, KeepsTheCallersSingleThreadedApartment) {
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  resetDeviceStrings("");
  collectDeviceInfo();
  EXPECT_FALSE(deviceOsVersion.empty());
  // Still single-threaded, and initialised exactly once more than before: one uninit each.
  EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // The refused call above added nothing to the count, so this balances the first CoInitializeEx.
  // The next call returns S_OK only if the count is now zero; one initialisation left behind would
  // make it S_FALSE.
  CoUninitialize();
  EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  CoUninitialize();
}

// The WMI way against services of the test's own: which objects each query hands out
// decides the strings, and every object handed out is released again.
#define LUMERIN_NOT_USED(name, params) \
  HRESULT STDMETHODCALLTYPE name params override { return E_NOTIMPL; }

// Reference counts of the fakes, one for each AddRef not yet released.
int liveReferences = 0;

// Common IUnknown part of the fakes. An object starts with no references, so whoever creates one
// must call AddRef before handing it out, and the last Release deletes it. Each change is also
// made to liveReferences, which thus sums the counts of all living fakes. The counters are plain
// ints, so the calls must not overlap between threads.
template <class Interface>
class FakeCom : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;  // IClientSecurity included: the proxy blanket fails, ignored
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    ++liveReferences;
    return ULONG(++refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    --liveReferences;
    // Kept in a local because refs_ no longer exists after the delete.
    const int left = --refs_;
    if (left == 0) delete this;
    return ULONG(left);
  }
  // Release deletes through this base class, so the destructor must be virtual for the derived
  // fake's maps and vectors to be freed.
  virtual ~FakeCom() = default;

 private:
  int refs_ = 0;
};

// A property: a text, a null value, or a number.
struct FakeProperty {
  // Only Text uses the text member; for Number, Get hands out a fixed integer.
  enum Kind { Text, Null, Number } kind;
  std::wstring text;
};

// One result object of a query. It owns its properties, so it does not depend on the enumerator
// that created it.
class FakeObject : public FakeCom<IWbemClassObject> {
 public:
  explicit FakeObject(std::map<std::wstring, FakeProperty> properties)
      : properties_(std::move(properties)) {}
  // For an unknown name the caller's VARIANT is left untouched and only the return code tells. A
  // null value is different: the call succeeds with VT_NULL.
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
    const auto it = properties_.find(name);
    if (it == properties_.end()) return WBEM_E_NOT_FOUND;
    switch (it->second.kind) {
      case FakeProperty::Text:
        value->vt = VT_BSTR;
        // The new BSTR passes to the caller, who has to free it, usually with VariantClear.
        value->bstrVal = SysAllocStringLen(it->second.text.data(), UINT(it->second.text.size()));
        break;
      case FakeProperty::Null: value->vt = VT_NULL; break;
      case FakeProperty::Number:
        // A successful answer that is not a string: a caller that took bstrVal without looking at
        // vt would use 42 as a pointer.
        value->vt = VT_I4;
        value->lVal = 42;
        break;
    }
    return S_OK;
  }
  // The interface's other methods are pure virtual, so they need a body before the class can be
  // created. They fail with E_NOTIMPL.
  LUMERIN_NOT_USED(GetQualifierSet, (IWbemQualifierSet**))
  LUMERIN_NOT_USED(Put, (LPCWSTR, LONG, VARIANT*, CIMTYPE))
  LUMERIN_NOT_USED(Delete, (LPCWSTR))
  LUMERIN_NOT_USED(GetNames, (LPCWSTR, LONG, VARIANT*, SAFEARRAY**))
  LUMERIN_NOT_USED(BeginEnumeration, (LONG))
  LUMERIN_NOT_USED(Next, (LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*))
  LUMERIN_NOT_USED(EndEnumeration, ())
  LUMERIN_NOT_USED(GetPropertyQualifierSet, (LPCWSTR, IWbemQualifierSet**))
  LUMERIN_NOT_USED(Clone, (IWbemClassObject**))
  LUMERIN_NOT_USED(GetObjectText, (LONG, BSTR*))
  LUMERIN_NOT_USED(SpawnDerivedClass, (LONG, IWbemClassObject**))
  LUMERIN_NOT_USED(SpawnInstance, (LONG, IWbemClassObject**))
  LUMERIN_NOT_USED(CompareTo, (LONG, IWbemClassObject*))
  LUMERIN_NOT_USED(GetPropertyOrigin, (LPCWSTR, BSTR*))
  LUMERIN_NOT_USED(InheritsFrom, (LPCWSTR))
  LUMERIN_NOT_USED(GetMethod, (LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**))
  LUMERIN_NOT_USED(PutMethod, (LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*))
  LUMERIN_NOT_USED(DeleteMethod, (LPCWSTR))
  LUMERIN_NOT_USED(BeginMethodEnumeration, (LONG))
  LUMERIN_NOT_USED(NextMethod, (LONG, BSTR*, IWbemClassObject**, IWbemClassObject**))
  LUMERIN_NOT_USED(EndMethodEnumeration, ())
  LUMERIN_NOT_USED(GetMethodQualifierSet, (LPCWSTR, IWbemQualifierSet**))
  LUMERIN_NOT_USED(GetMethodOrigin, (LPCWSTR, BSTR*))

 private:
  std::map<std::wstring, FakeProperty> properties_;
};

using FakeObjects = std::vector<std::map<std::wstring, FakeProperty>>;

// Hands out the objects of one query in their order, a new FakeObject for each, with one reference
// that belongs to the caller.
class FakeEnum : public FakeCom<IEnumWbemClassObject> {
 public:
  explicit FakeEnum(const FakeObjects& objects) : objects_(objects) {}
  HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** out,
                                 ULONG* returned) override {
    // Pins how the collector iterates: one object at a time and without a time limit. The fake
    // fills a single slot of out, whatever the count.
    EXPECT_EQ(LONG(WBEM_INFINITE), timeout);
    EXPECT_EQ(1u, count);
    *returned = 0;
    // WBEM_S_FALSE is a success code, so a loop that tests only for failure would not end here;
    // the zero in returned marks the end as well.
    if (next_ == objects_.size()) return WBEM_S_FALSE;
    *out = new FakeObject(objects_[next_++]);
    (*out)->AddRef();
    *returned = 1;
    return WBEM_S_NO_ERROR;
  }
  LUMERIN_NOT_USED(Reset, ())
  LUMERIN_NOT_USED(NextAsync, (ULONG, IWbemObjectSink*))
  LUMERIN_NOT_USED(Clone, (IEnumWbemClassObject**))
  LUMERIN_NOT_USED(Skip, (LONG, ULONG))

 private:
  FakeObjects objects_;
  // Index of the next object. It stays at the size once the end is reached, so further calls keep
  // reporting the end.
  size_t next_ = 0;
};

// Query text to the objects it hands out; a query without an entry gives no enumerator.
using FakeAnswers = std::map<std::wstring, FakeObjects>;

// Answers a query by looking up its exact text, case included, and keeps a record of what was
// asked.
class FakeServices : public FakeCom<IWbemServices> {
 public:
  explicit FakeServices(FakeAnswers answers) : answers_(std::move(answers)) {}
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG flags,
                                      IWbemContext* context, IEnumWbemClassObject** out) override {
    // Recorded before the lookup, so that queries which then fail are in the list too. The form is
    // language|query|flags, with the flags in decimal.
    queries.push_back(std::wstring(language) + L"|" + query + L"|" + std::to_wstring(flags));
    EXPECT_EQ(nullptr, context);
    *out = nullptr;
    const auto it = answers_.find(query);
    // Here out stays null, so the caller has no enumerator to read or release.
    if (it == answers_.end()) return WBEM_E_INVALID_QUERY;
    *out = new FakeEnum(it->second);
    (*out)->AddRef();
    return WBEM_S_NO_ERROR;
  }
  LUMERIN_NOT_USED(OpenNamespace, (const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**))
  LUMERIN_NOT_USED(CancelAsyncCall, (IWbemObjectSink*))
  LUMERIN_NOT_USED(QueryObjectSink, (LONG, IWbemObjectSink**))
  LUMERIN_NOT_USED(GetObject, (const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**))
  LUMERIN_NOT_USED(GetObjectAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(PutClass, (IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  LUMERIN_NOT_USED(PutClassAsync, (IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(DeleteClass, (const BSTR, LONG, IWbemContext*, IWbemCallResult**))
  LUMERIN_NOT_USED(DeleteClassAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(CreateClassEnum, (const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  LUMERIN_NOT_USED(CreateClassEnumAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(PutInstance, (IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**))
  LUMERIN_NOT_USED(PutInstanceAsync, (IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(DeleteInstance, (const BSTR, LONG, IWbemContext*, IWbemCallResult**))
  LUMERIN_NOT_USED(DeleteInstanceAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(CreateInstanceEnum, (const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  LUMERIN_NOT_USED(CreateInstanceEnumAsync, (const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(ExecQueryAsync, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(ExecNotificationQuery, (const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**))
  LUMERIN_NOT_USED(ExecNotificationQueryAsync, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*))
  LUMERIN_NOT_USED(ExecMethod, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**, IWbemCallResult**))
  LUMERIN_NOT_USED(ExecMethodAsync, (const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*))

  std::vector<std::wstring> queries;

 private:
  FakeAnswers answers_;
};
#undef LUMERIN_NOT_USED

// The platform hooks are free functions without a context argument, so they reach the current
// test's fake through this global. It must be set before collectDeviceInfo runs, as connectFakeWmi
// dereferences it.
FakeServices* fakeServices = nullptr;
int registryOpens = 0;

// Gives services without a locator, so the collector must cope with a null locator when it cleans
// up.
void connectFakeWmi(IWbemLocator** locator, IWbemServices** services) {
  *locator = nullptr;
  *services = fakeServices;
  fakeServices->AddRef();  // the caller's reference
}

// Counts the attempt and refuses it, so that an unwanted fallback shows in registryOpens and
// cannot fill in any string.
LSTATUS countRegistryOpen(const wchar_t*, REGSAM, HKEY*) {
  ++registryOpens;
  return ERROR_FILE_NOT_FOUND;
}

// These must equal the collector's query texts to the letter, the different casing of the two
// included, because FakeServices looks them up exactly.
const wchar_t kProductQuery[] = L"SELECT * FROM Win32_ComputerSystemProduct";
const wchar_t kSystemQuery[] = L"Select * from Win32_OperatingSystem";

FakeProperty text(const wchar_t* t) { return {FakeProperty::Text, t}; }
const FakeProperty kNull = {FakeProperty::Null, L""};
const FakeProperty kNumber = {FakeProperty::Number, L""};
// Copied into the table below during start-up. Objects in one source file are initialised in order
// of definition, so this has to stay above kWmiCases.
const std::map<std::wstring, FakeProperty> kSystem = {
    {L"Manufacturer", text(L"Maker")}, {L"Version", text(L"10.0.19045")}};

// In the expected strings, "old" means that the run must not touch the value and "" that it must
// overwrite it with nothing.
struct WmiCase {
  const char* name;
  FakeAnswers answers;
  const char* serial;  // each string is "old" before the run
  const char* manufacturer;
  const char* osVersion;
};

// The cases separate no object from an object without a usable value. With no product object the
// serial stays "old"; with a null or numeric UUID it becomes "". In the same way, a system object
// without Manufacturer gives "", while a system query without an enumerator leaves "old". With two
// products both are read and the later one overwrites the earlier.
const WmiCase kWmiCases[] = {
    {"last_of_two_products_counts",
     {{kProductQuery, {{{L"UUID", text(L"first")}}, {{L"UUID", text(L"second")}}}},
      {kSystemQuery, {kSystem}}},
     "second", "Maker", "10.0.19045"},
    {"no_product_object_keeps_serial", {{kProductQuery, {}}, {kSystemQuery, {kSystem}}},
     "old", "Maker", "10.0.19045"},
    {"null_uuid_gives_empty_serial", {{kProductQuery, {{{L"UUID", kNull}}}}}, "", "old", "old"},
    {"query_without_enumerator_reads_nothing_and_the_next_runs", {{kSystemQuery, {kSystem}}},
     "old", "Maker", "10.0.19045"},
    {"number_or_missing_property_gives_empty_text",
     {{kProductQuery, {{{L"UUID", kNumber}}}},
      {kSystemQuery, {{{L"Version", text(L"6.1.7601")}}}}},
     "", "", "6.1.7601"},
    {"non_ascii_text_to_utf8", {{kProductQuery, {{{L"UUID", text(L"\u00e4-\u4e2d")}}}}},
     "\xc3\xa4-\xe4\xb8\xad", "old", "old"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const WmiCase& c, std::ostream* os) { *os << c.name; }

// Swaps the platform hooks for one test. TearDown runs after a failed assertion too, so the tests
// that need the real platform get it back.
class DeviceWmiFake : public testing::TestWithParam<WmiCase> {
 protected:
  void SetUp() override {
    saved = devicePlatform;
    devicePlatform = {connectFakeWmi, countRegistryOpen};
    registryOpens = 0;
    // Has to be zeroed before the test body creates its services, whose references are counted
    // from here.
    liveReferences = 0;
  }
  void TearDown() override { devicePlatform = saved; }
  DevicePlatform saved;
};

TEST_P(DeviceWmiFake, Table) {
  const WmiCase& c = GetParam();
  fakeServices = new FakeServices(c.answers);
  // Keeps the services alive after the collector has released its own reference, so that their
  // queries can still be read.
  fakeServices->AddRef();  // the test's own reference
  resetDeviceStrings("old");
  collectDeviceInfo();
  EXPECT_EQ(c.serial, deviceSerial);
  EXPECT_EQ(c.manufacturer, deviceManufacturer);
  EXPECT_EQ(c.osVersion, deviceOsVersion);
  EXPECT_EQ(0, registryOpens) << "services that answer are never completed from the registry";
  // Both queries are expected in this order in every case, also when the first one yields no
  // enumerator.
  EXPECT_EQ(std::vector<std::wstring>({L"WQL|SELECT * FROM Win32_ComputerSystemProduct|48",
                                       L"WQL|Select * from Win32_OperatingSystem|48"}),
            fakeServices->queries);
  // The one left is the test's own: its AddRef makes 1, connectFakeWmi makes 2, and the
  // collector's release goes back to 1. An enumerator or object not released would leave a higher
  // number.
  EXPECT_EQ(1, liveReferences) << "every enumerator and object released, the services too";
  fakeServices->Release();
  fakeServices = nullptr;
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wmi, DeviceWmiFake, testing::ValuesIn(kWmiCases),
                         [](const auto& i) { return std::string(i.param.name); });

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

// Holds the process id, so that two runs at the same time do not share keys.
std::wstring fakeRoot;
// Makes openFakeKey fail every request for the 64-bit view, as if the key existed only in the
// 32-bit one.
bool refuse64BitView = false;
// The access masks as they were asked for, recorded before openFakeKey refuses a view or strips
// its flags.
std::vector<REGSAM> requestedViews;

void noWmi(IWbemLocator** locator, IWbemServices** services) {
  *locator = nullptr;
  *services = nullptr;
}

// Redirects a machine-wide path below the test's own root: SOFTWARE\Microsoft\Cryptography is
// opened as fakeRoot\SOFTWARE\Microsoft\Cryptography under HKEY_CURRENT_USER.
LSTATUS openFakeKey(const wchar_t* subKey, REGSAM access, HKEY* key) {
  requestedViews.push_back(access);
  if (refuse64BitView && (access & KEY_WOW64_64KEY)) return ERROR_FILE_NOT_FOUND;
  // The view flags are removed because make creates the keys without them; both have to address
  // the same view.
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
    // Removes this process's keys only. A test that made none has nothing to delete, and the
    // result is ignored.
    RegDeleteTreeW(HKEY_CURRENT_USER, fakeRoot.c_str());
  }
  // Creates the key with any missing parents, then its values. A failed ASSERT returns from this
  // helper only, so the calling test goes on.
  void make(const FakeKey& k) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (fakeRoot + L"\\" + k.subKey).c_str(),
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    for (const auto& v : k.values) {
      if (v.type == REG_DWORD) {
        RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), 4);
      } else {
        // The size is in bytes and includes the terminator: "123" is 4 units, so 8 bytes.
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

// The composed text is cut to 99 bytes.
const std::string kCutVersion = "10.0." + std::string(94, '7');

// A key that exists without values gives the defaults "bad" and "0.0", while an absent key leaves
// "old". When the major number is present, CurrentVersion is ignored: 10, 0 and 123 win over 6.3.
// In the long case the missing minor number counts as 0, so the text is "10.0." with 150 sevens,
// 155 bytes, of which 99 remain. The table keeps a pointer into kCutVersion, which must therefore
// be defined first.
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
    {"long_build_cut_to_99_bytes",
     {{kVersion,
       {{L"CurrentMajorVersionNumber", REG_DWORD, L"", 10},
        {L"CurrentBuildNumber", REG_SZ, std::wstring(150, L'7'), 0}}}},
     "old",
     kCutVersion.c_str()},
    {"neither_key_keeps_old_strings", {}, "old", "old"},
    {"non_ascii_serial",
     {{kCrypto, {{L"MachineGuid", REG_SZ, L"g\u00fcid-\u4e2d", 0}}}},
     "g\xc3\xbc" "id-\xe4\xb8\xad",
     "old"},
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the plain fixture, which the TEST_F tests below use without one.
class DeviceRegistryTable : public DeviceRegistry,
                            public testing::WithParamInterface<RegistryCase> {};

TEST_P(DeviceRegistryTable, Fallback) {
  const auto& c = GetParam();
  for (const auto& k : c.keys) make(k);
  collectDeviceInfo();
  EXPECT_EQ(c.serial, deviceSerial);
  EXPECT_EQ(c.osVersion, deviceOsVersion);
  // Expected in every case, even with neither key present: on this way the manufacturer is a fixed
  // text and does not come from the fake keys.
  EXPECT_EQ("Microsoft Corporation", deviceManufacturer);
}

INSTANTIATE_TEST_SUITE_P(Registry, DeviceRegistryTable, testing::ValuesIn(kRegistryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(DeviceRegistry, TriesThe64BitViewThenThe32BitView) {
  make({kCrypto, {{L"MachineGuid", REG_SZ, L"guid-32", 0}}});
  // The key itself exists; only the first of the two requests for it is refused.
  refuse64BitView = true;
  collectDeviceInfo();
  EXPECT_EQ("guid-32", deviceSerial);
  // At least two, because the version key is requested after these and adds its own entries.
  ASSERT_GE(requestedViews.size(), 2u);
  EXPECT_EQ(REGSAM(KEY_READ | KEY_WOW64_64KEY), requestedViews[0]);
  EXPECT_EQ(REGSAM(KEY_READ | KEY_WOW64_32KEY), requestedViews[1]);
}

// Fits has 511 units and a terminator, 1024 bytes, and must be read whole; the 1202 bytes of Big
// must fail. On each failure the default replaces what out held before.
TEST_F(DeviceRegistry, ReadRegistryStringBoundsAndTerminators) {
  const std::wstring big(600, L'x');  // 1202 bytes with its NUL: more than the buffer
  make({kCrypto, {{L"Big", REG_SZ, big, 0}, {L"Fits", REG_SZ, std::wstring(511, L'y'), 0}}});
  HKEY key = nullptr;
  // Opened with full access because the test adds two more values that make cannot write in this
  // form.
  ASSERT_EQ(ERROR_SUCCESS, openFakeKey(kCrypto, KEY_ALL_ACCESS, &key));
  // Two texts in one value: only the first counts.
  const wchar_t multi[] = L"first\0second\0";
  // The literal's own terminator follows the written one, so 14 units are stored and the list ends
  // with the double NUL that this type requires.
  RegSetValueExW(key, L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  // No terminator at all: every unit counts.
  const wchar_t bare[] = {L'a', L'b', L'c'};
  // Exactly 6 bytes. The reader must take the length from the stored size, as there is no NUL to
  // stop at.
  RegSetValueExW(key, L"Bare", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bare), sizeof bare);

  // A start value different from the default, so the first check shows that the failed read really
  // wrote "dflt".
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
