#pragma once

// Support for the whole-system tests: the event database under c:\testbi as the host
// side's logger leaves it, read on short-lived connections of the test's own (a
// connection held open would make a host process that starts later choose another file).
#include <windows.h>

#include <string>
#include <vector>

namespace system_test {

extern const char kAppId[];
extern const char kStorageDir[];
// The file that the logger of a host with a usable c:\testbi chooses.
std::string DatabasePath();

// A fresh c:\testbi: a directory without any of the application's database files.
bool ResetStorageDirectory(std::string* error);

// The content column of every row of bi_logs, oldest first; empty when there is no
// database yet. The file is never created here.
std::vector<std::string> StoredRecords();
// The "ev" value of each record.
std::vector<std::string> Actions(const std::vector<std::string>& records);
std::string ActionOf(const std::string& record);
// Waits until StoredRecords() holds at least count records; returns what it found last.
std::vector<std::string> WaitForRecords(size_t count, DWORD timeoutMs);
// Waits until the stored actions equal expected; returns what it found last.
std::vector<std::string> WaitForActions(const std::vector<std::string>& expected,
                                        DWORD timeoutMs);

// The member names of a flat JSON record in the order they appear in its text.
std::vector<std::string> MemberNamesInTextOrder(const std::string& record);

// Records back to back, as a batch carries them.
std::string Joined(const std::vector<std::string>& records);
// Splits a batch body into its records, each with its line feed.
std::vector<std::string> SplitRecords(const std::string& batch);

std::string Join(const std::vector<std::string>& items, const char* separator = ",");

// How often needle occurs in text, not overlapping.
size_t Occurrences(const std::string& text, const std::string& needle);

// Holds every name the logger could choose in a directory open (created empty), so that
// none of them can be used; closes them again when destroyed.
class HeldCandidates {
 public:
  bool Hold(const std::wstring& dir);
  // True while every held file is still empty.
  bool AllEmpty() const;
  size_t Count() const { return handles_.size(); }
  ~HeldCandidates();

 private:
  std::vector<HANDLE> handles_;
};

// The directory of this test's executable, where the peers and the DLL are built.
std::wstring ExeDirectory();

}  // namespace system_test
