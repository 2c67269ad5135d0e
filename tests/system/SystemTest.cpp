// The whole system under Wine: a host (this process, or a host peer program) and a content
// application (the content peer program) link over the real pipes, the host side's
// logger stores its events under c:\testbi, and the content application's close uploads
// them to the local analytics service that runs beside each test.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KestruneLumerin.h"
#include "tests/peers/ContentEventLog.h"
#include "tests/peers/ContentPeerProcess.h"
#include "tests/service/TestService.h"
#include "tests/system/SystemTestSupport.h"

namespace {

using namespace system_test;
using testservice::Request;
using testservice::Rule;

constexpr DWORD kWaitMs = 60000;
const char kNotInitialized[] = "BiLogger is not initialized. Please call init() first.";

// What this process's host callbacks saw.
ContentEventLog hostLog;

void __cdecl OnStatus(int connected) { hostLog.Add("status|" + std::to_string(connected)); }
void __cdecl OnReady() { hostLog.Add("ready"); }
void __cdecl OnClose() { hostLog.Add("close"); }
void __cdecl OnAnswer(int value, const char* text) {
  hostLog.Add("answer|" + std::to_string(value) + "|" + text);
}

std::string Config(bool compress, const std::string& url = "null", int expire = 3600) {
  return std::string("{\"compress\":") + (compress ? "true" : "false") + ",\"url\":" + url +
         ",\"expire_time\":" + std::to_string(expire) +
         ",\"version\":1,\"dev_app_id\":[],\"package_size\":65536,\"package_line\":100}";
}

void Serve(const std::vector<std::string>& configs) {
  std::vector<testservice::Reply> replies;
  for (const std::string& c : configs) replies.push_back(testservice::reply(200, c));
  testservice::configure({Rule{"/init/", replies}, Rule{"/log/f/", {testservice::reply(200)}}});
}

// Every record that the service accepted, in the order it received them.
std::vector<std::string> Uploaded(bool* allGzip = nullptr, bool* noneGzip = nullptr) {
  std::vector<std::string> out;
  if (allGzip) *allGzip = true;
  if (noneGzip) *noneGzip = true;
  for (const Request& r : testservice::requests("/log/f/")) {
    if (allGzip) *allGzip = *allGzip && r.gzip;
    if (noneGzip) *noneGzip = *noneGzip && !r.gzip;
    for (const std::string& record : SplitRecords(r.plain)) out.push_back(record);
  }
  return out;
}

// Waits until the service has received every one of records and none of them is stored
// any more.
bool WaitUploadedAndDeleted(const std::vector<std::string>& records, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const std::vector<std::string> up = Uploaded(), stored = StoredRecords();
    bool done = true;
    for (const std::string& r : records) {
      done = done && std::find(up.begin(), up.end(), r) != up.end() &&
             std::find(stored.begin(), stored.end(), r) == stored.end();
    }
    if (done) return true;
    if (GetTickCount64() - start > timeoutMs) return false;
    Sleep(100);
  }
}

// Starts a content peer and links it with the running host.
void LinkContent(ContentPeerProcess& content) {
  std::string error;
  ASSERT_TRUE(content.Start(L"ContentPeer.exe", &error)) << error;
  ASSERT_TRUE(content.Command("create"));
  ASSERT_TRUE(content.Command("register|u"));
  ASSERT_TRUE(WaitForHostPipe(kWaitMs));
  ASSERT_TRUE(content.Command("connect|1")) << content.Output();
  ASSERT_TRUE(content.log.WaitFor("connect|1", kWaitMs)) << content.Output();
}

// The content peer's close: notifyClose, then the end of the peer.
void CloseContent(ContentPeerProcess& content) {
  ASSERT_TRUE(content.Command("close")) << content.Output();
  ASSERT_TRUE(content.Command("exit|0"));
  DWORD code = 1;
  ASSERT_TRUE(content.WaitExit(kWaitMs, &code));
  EXPECT_EQ(0u, code);
}

class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testservice::available()) << "no local analytics service";
    std::string error;
    ASSERT_TRUE(ResetStorageDirectory(&error)) << error;
    Serve({Config(false)});
  }

  // This process as the host: the callbacks named in before are registered before
  // RunServer, the others after it (where the server never uses them).
  void RunHost(const std::string& before) {
    auto pick = [&](const char* name) { return before.find(name) != std::string::npos; };
    auto registerSome = [&](bool wanted) {
      if (pick("status") == wanted) IKestruneLumerin_RegisterConnectionStatus(OnStatus);
      if (pick("ready") == wanted) IKestruneLumerin_RegisterOnReady(OnReady);
      if (pick("close") == wanted) IKestruneLumerin_RegisterOnClose(OnClose);
      if (pick("answer") == wanted) IKestruneLumerin_RegisterOnReceiveAnswer(OnAnswer);
    };
    registerSome(true);
    ASSERT_TRUE(IKestruneLumerin_RunServer());
    registerSome(false);
  }
};

void CheckRecordShape(const std::string& record, const std::string& action) {
  EXPECT_EQ((std::vector<std::string>{"a0", "app_id", "app_version", "category",
                                      "environment", "ev", "locale", "manufacturer", "sdk_int",
                                      "serial_num", "timestamp", "tms", "tz", "version"}),
            MemberNamesInTextOrder(record))
      << record;
  ASSERT_FALSE(record.empty());
  EXPECT_EQ('\n', record.back());
  Json::Value v;
  std::istringstream in(record);
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << errors;
  EXPECT_EQ(kAppId, v["a0"].asString());
  EXPECT_EQ(action, v["ev"].asString());
  EXPECT_EQ("lumerin_sdk", v["category"].asString());
  EXPECT_EQ(kAppId, v["app_id"].asString());
  EXPECT_EQ("default", v["environment"].asString());
  EXPECT_EQ(1, v["version"].asInt());
  EXPECT_TRUE(v["tms"].isIntegral());
}

class Road : public SystemTest, public testing::WithParamInterface<bool> {};

// One lesson from start to close: each host action is one stored record, the
// exercise's record has the fourteen members in order, and the close uploads every
// stored record (as gzip when the configuration says so) and deletes what was accepted.
TEST_P(Road, LessonIsStoredThenUploadedAtTheClose) {
  const bool compress = GetParam();
  Serve({Config(compress)});
  RunHost("status ready close answer");
  ContentPeerProcess content;
  LinkContent(content);
  ASSERT_TRUE(hostLog.WaitFor("ready", kWaitMs));

  IKestruneLumerin_OnExercise(7, "two words", "b", 9, "c");
  ASSERT_TRUE(content.log.WaitFor("exercise|u|7|two words|b|9|c", kWaitMs));
  ASSERT_EQ(Join({"checkpoint", "checkpoint", "ready", "exercise"}),
            Join(WaitForActions({"checkpoint", "checkpoint", "ready", "exercise"}, kWaitMs)));
  CheckRecordShape(StoredRecords()[3], "exercise");

  ASSERT_TRUE(content.Command("answer|3|blue"));
  ASSERT_TRUE(hostLog.WaitFor("answer|3|blue", 0));
  const std::vector<std::string> beforeClose = WaitForRecords(5, kWaitMs);
  ASSERT_EQ("checkpoint,checkpoint,ready,exercise,answer", Join(Actions(beforeClose)));
  EXPECT_TRUE(testservice::received().empty()) << "only the close uploads";

  CloseContent(content);
  ASSERT_TRUE(hostLog.WaitFor("close", 0));
  ASSERT_TRUE(WaitUploadedAndDeleted(beforeClose, kWaitMs));
  bool allGzip = false, noneGzip = false;
  const std::vector<std::string> uploaded = Uploaded(&allGzip, &noneGzip);
  EXPECT_TRUE(compress ? allGzip : noneGzip);
  // The close's own record was stored before the flush read the table; the checkpoint
  // of the listener's restart may come after it.
  ASSERT_GE(uploaded.size(), 6u);
  EXPECT_EQ(beforeClose, std::vector<std::string>(uploaded.begin(), uploaded.begin() + 5));
  EXPECT_EQ("close", ActionOf(uploaded[5]));
  const std::vector<Request> inits = testservice::requests("/init/");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ("default", inits[0].body);
  for (const std::string& left : StoredRecords()) {
    EXPECT_EQ("checkpoint", ActionOf(left));
    EXPECT_EQ(uploaded.end(), std::find(uploaded.begin(), uploaded.end(), left));
  }
}

INSTANTIATE_TEST_SUITE_P(System, Road, testing::Bool(),
                         [](const auto& i) { return i.param ? "gzip" : "plain"; });

// Commands before RunServer log nothing and leave the logger alone; RunServer alone logs
// one checkpoint; commands with no content application connected are logged all the same.
TEST_F(SystemTest, CommandsAreLoggedOnceTheServerRunsWithoutContentApplication) {
  IKestruneLumerin_OnSuspend();
  IKestruneLumerin_OnCheckPoint(7);
  IKestruneLumerin_OnExercise(1, "a", "b", 2, "c");
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(DatabasePath().c_str()))
      << "the logger was initialised before RunServer";

  // The send worker stores in posting order: a record of the commands before RunServer,
  // or a second one of RunServer's, would come before or right after its checkpoint, and
  // the exact lists below would never be reached.
  RunHost("status");
  ASSERT_EQ("checkpoint", Join(WaitForActions({"checkpoint"}, kWaitMs)));

  IKestruneLumerin_OnSuspend();
  IKestruneLumerin_OnResume();
  IKestruneLumerin_OnExercise(1, "a", "b", 2, "c");
  IKestruneLumerin_OnCheckPoint(3);
  const std::vector<std::string> expected = {"checkpoint", "suspend", "resume", "exercise",
                                             "checkpoint"};
  ASSERT_EQ(Join(expected), Join(WaitForActions(expected, kWaitMs)));
  for (const std::string& r : StoredRecords()) CheckRecordShape(r, ActionOf(r));
  EXPECT_TRUE(testservice::received().empty());
}

// Notifications whose callbacks were registered only after RunServer are not logged, and
// a close without its callback uploads nothing; every status report logs its checkpoint:
// at RunServer, at each connection and at each restart of the listener.
TEST_F(SystemTest, OnlyNotificationsWithEarlyCallbacksAreLoggedAndEveryStatusLogsCheckpoint) {
  RunHost("status");
  for (int lesson = 1; lesson <= 2; ++lesson) {
    SCOPED_TRACE("lesson " + std::to_string(lesson));
    ContentPeerProcess content;
    LinkContent(content);
    ASSERT_TRUE(content.Command("ready"));
    ASSERT_TRUE(content.Command("answer|4|late"));
    CloseContent(content);
    ASSERT_TRUE(hostLog.WaitFor("status|0", kWaitMs, lesson + 1)) << hostLog.Dump();
  }
  // Stored in posting order: a record of a late callback's notification would stand
  // among the checkpoints, before the one of the restart that followed it.
  const std::vector<std::string> expected(5, "checkpoint");
  EXPECT_EQ(Join(expected), Join(WaitForActions(expected, kWaitMs)));
  EXPECT_EQ(-1, hostLog.IndexOf("ready"));
  EXPECT_EQ(-1, hostLog.IndexOf("close"));
  EXPECT_EQ(-1, hostLog.IndexOf("answer|4|late"));
  EXPECT_TRUE(testservice::received().empty());
}

// A host peer program and a copy of the DLL in a directory of their own under this
// test's directory, where the peer launcher finds programs.
class HostCopy {
 public:
  bool Make(std::string* error) {
    name_ = L"system-host-" + std::to_wstring(GetCurrentProcessId());
    dir_ = ExeDirectory() + L"\\" + name_;
    CreateDirectoryW(dir_.c_str(), nullptr);
    for (const wchar_t* file : {L"HostPeer.exe", L"KestruneLumerin.dll"}) {
      if (!CopyFileW((ExeDirectory() + L"\\" + file).c_str(), (dir_ + L"\\" + file).c_str(),
                     FALSE)) {
        *error = "copy failed: " + std::to_string(GetLastError());
        return false;
      }
    }
    return true;
  }
  ~HostCopy() {
    if (dir_.empty()) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((dir_ + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(dir_.c_str());
  }
  // The names of the files in the directory.
  std::vector<std::wstring> Files() const {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return out;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return out;
  }
  std::wstring name_, dir_;
};

bool WaitForOutputCount(ContentPeerProcess& peer, const std::string& needle, size_t count,
                        DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  while (Occurrences(peer.Output(), needle) < count) {
    if (GetTickCount64() - start > timeoutMs) return false;
    Sleep(50);
  }
  return true;
}

void StartHostPeer(ContentPeerProcess& host, const std::wstring& program) {
  std::string error;
  ASSERT_TRUE(host.Start(program, &error)) << error;
  ASSERT_TRUE(host.Command("register"));
  ASSERT_TRUE(host.Command("run"));
  ASSERT_TRUE(host.log.WaitFor("run|1", kWaitMs));
}

void EndHostPeer(ContentPeerProcess& host) {
  ASSERT_TRUE(host.Command("exit|0"));
  DWORD code = 1;
  ASSERT_TRUE(host.WaitExit(kWaitMs, &code)) << host.Output();
  EXPECT_EQ(0u, code);
}

// One lesson between a host peer and a content peer: ready, an exercise, its answer and
// the close, which ends with the host listening again.
void PeerLesson(ContentPeerProcess& host) {
  ContentPeerProcess content;
  LinkContent(content);
  ASSERT_TRUE(host.log.WaitFor("ready", kWaitMs)) << host.Output();
  ASSERT_TRUE(host.Command("exercise|5|q|o|2|t"));
  ASSERT_TRUE(content.log.WaitFor("exercise|u|5|q|o|2|t", kWaitMs));
  ASSERT_TRUE(content.Command("answer|2|o"));
  ASSERT_TRUE(host.log.WaitFor("answer|2|o", kWaitMs));
  CloseContent(content);
  ASSERT_TRUE(host.log.WaitFor("close", kWaitMs));
  ASSERT_TRUE(host.log.WaitFor("status|0", kWaitMs, 2)) << host.Output();
}

// With c:\testbi a read-only file and every database name beside the host executable
// held open, the logger's one init fails: the lesson goes on unchanged, each later action
// prints the logger's message, and nothing is stored or sent anywhere.
TEST_F(SystemTest, FailedLoggerInitLeavesTheLessonWorking) {
  HostCopy copy;
  std::string error;
  ASSERT_TRUE(copy.Make(&error)) << error;
  HeldCandidates held;
  ASSERT_TRUE(held.Hold(copy.dir_));
  ASSERT_TRUE(RemoveDirectoryW(L"c:\\testbi"));
  struct Restore {
    ~Restore() {
      std::string ignored;
      ResetStorageDirectory(&ignored);
    }
  } restore;
  HANDLE file = CreateFileW(L"c:\\testbi", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  CloseHandle(file);

  ContentPeerProcess host;
  StartHostPeer(host, copy.name_ + L"\\HostPeer.exe");
  ContentPeerProcess content;
  LinkContent(content);
  ASSERT_TRUE(host.log.WaitFor("status|1", kWaitMs));
  ASSERT_TRUE(host.log.WaitFor("ready", kWaitMs));
  ASSERT_TRUE(host.Command("suspend"));
  ASSERT_TRUE(content.log.WaitFor("suspend|u", kWaitMs));
  ASSERT_TRUE(host.Command("exercise|5|q|o|2|t"));
  ASSERT_TRUE(content.log.WaitFor("exercise|u|5|q|o|2|t", kWaitMs));
  ASSERT_TRUE(content.Command("answer|2|o"));
  ASSERT_TRUE(host.log.WaitFor("answer|2|o", kWaitMs));
  CloseContent(content);
  ASSERT_TRUE(host.log.WaitFor("close", kWaitMs));
  ASSERT_TRUE(host.log.WaitFor("status|0", kWaitMs, 2));

  // Checkpoints at the start, the connection and the restart; ready, suspend, exercise,
  // answer; the close's event and its flush.
  const size_t actions = 9;
  EXPECT_TRUE(WaitForOutputCount(host, kNotInitialized, actions, kWaitMs)) << host.Output();
  EndHostPeer(host);
  const std::string output = host.Output();
  EXPECT_EQ(actions, Occurrences(output, kNotInitialized)) << output;
  EXPECT_EQ(1u, Occurrences(output, "init fail, BiLogger will not function.")) << output;
  EXPECT_EQ(100u, Occurrences(output, "GetAccessibleFullPath failed: "));

  EXPECT_TRUE(held.AllEmpty());
  EXPECT_EQ(2u + held.Count(), copy.Files().size());
  const DWORD attributes = GetFileAttributesW(L"c:\\testbi");
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(testservice::received().empty());
}

// The upload host cannot be reached at the first close: the records stay. A new host
// process takes the same database up again, and its close uploads what the first one
// left together with its own lesson, each record once.
TEST_F(SystemTest, RecordsSurviveAnUnreachableServiceAndAHostRestart) {
  Serve({Config(false, "{\"default\":\"https://" LUMERIN_TEST_UNREACHABLE_HOST "/\"}", 0),
         Config(false)});
  std::vector<std::string> first;
  {
    ContentPeerProcess host;
    StartHostPeer(host, L"HostPeer.exe");
    PeerLesson(host);
    ASSERT_TRUE(testservice::waitForRequests("/init/", 1, kWaitMs));
    // ERROR_WINHTTP_CANNOT_CONNECT, once for each of the flush's three attempts.
    const char kCannotConnect[] = "Error 12029 has occurred.";
    EXPECT_TRUE(WaitForOutputCount(host, kCannotConnect, 3, kWaitMs)) << host.Output();
    EXPECT_EQ("checkpoint,checkpoint,ready,exercise,answer,close,checkpoint",
              Join(WaitForActions({"checkpoint", "checkpoint", "ready", "exercise", "answer",
                                   "close", "checkpoint"},
                                  kWaitMs)));
    first = StoredRecords();
    EXPECT_TRUE(testservice::requests("/log/f/").empty());
    EndHostPeer(host);
    EXPECT_EQ(3u, Occurrences(host.Output(), kCannotConnect)) << host.Output();
  }
  EXPECT_EQ(first, StoredRecords());

  ContentPeerProcess host;
  StartHostPeer(host, L"HostPeer.exe");
  PeerLesson(host);
  ASSERT_TRUE(WaitUploadedAndDeleted(first, kWaitMs)) << Join(Actions(StoredRecords()));
  const std::vector<std::string> uploaded = Uploaded();
  for (const std::string& r : first) {
    EXPECT_EQ(1, std::count(uploaded.begin(), uploaded.end(), r)) << r;
  }
  // The second host's lesson up to its close travelled too.
  ASSERT_GE(uploaded.size(), first.size() + 6);
  EXPECT_EQ("checkpoint,checkpoint,ready,exercise,answer,close",
            Join(Actions(std::vector<std::string>(uploaded.begin() + first.size(),
                                                  uploaded.begin() + first.size() + 6))));
  EXPECT_EQ(2u, testservice::requests("/init/").size());
  EndHostPeer(host);
}

}  // namespace
