#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Chooses the database file for appId: in dir when it is writable, else beside the host
// executable; the first of appId, appId_1 ... appId_99 (with fileSuffix) that is free or
// opens for update. Empty when none is usable.
std::string GetAccessibleFullPath(std::string dir, std::string appId);

// Records the database path for every store; deletes an existing file that SQLite cannot
// read. True when the path can be used.
bool initStoragePath(std::string dir, std::string appId);

// The event store: one SQLite connection, opened on first use on the owning worker's
// thread and used on that thread only. Every operation opens the store first and gives
// its empty result (false, 0, "", nothing) when that fails; no operation throws.
class BiLogStore {
 public:
  // UTF-8 path of the database file, set by initStoragePath, read by open.
  static std::string databasePath;
  // ".bilogclient"
  static const std::string fileSuffix;

  BiLogStore() = default;
  ~BiLogStore();
  BiLogStore(const BiLogStore&) = delete;
  BiLogStore& operator=(const BiLogStore&) = delete;

  // True when the connection is open; creates the file and its schema when it is new.
  bool open();
  // Closes the connection (a later operation opens it again).
  void close();
  bool isOpen() const { return connection != nullptr; }

  // Event rows.
  bool saveLog(std::string environment, std::string content);
  void removeDuplicates();
  void removeInvalidRows();
  // Reads the next batch of environment's rows within maxRows rows and maxBytes bytes
  // (its NUL included, unless a single row is larger). *data (NUL-terminated) and *ids are
  // allocated with new[] and belong to the caller; both stay null when the result is 0.
  int32_t loadBatch(std::string environment, char** data, int32_t* length, int32_t maxRows,
                    int32_t maxBytes, bool newestFirst, int32_t** ids);
  void deleteByIds(const int32_t* ids, int32_t count);
  std::string getEnvironment();

  // The server_config row (defined in BiLogStoreConfig.cpp).
  std::string getConfig();
  void setConfig(std::string text);
  void setExpireEpoch(int32_t seconds);
  void setValidCountdown(int32_t seconds);

  // Statement runners: one NUL-terminated statement each, busy-retried.
  void _runQueryWithoutResult(const char* sql);
  std::string _getFirstString(const char* sql);
  int32_t _getFirstInteger(const char* sql);

 private:
  // Schema objects in the open database, -1 when it cannot be read.
  int countSchemaObjects();
  // The schema script under the write lock, unless another connection ran it first.
  int createSchemaOnce();
  int runStatement(const char* sql);

  // Steps stmt, repeating while the database is busy (at most 30 more steps, 100 ms
  // apart); *retries receives the number of repeated steps.
  static int _stepWithRetry(sqlite3_stmt* stmt, int* retries);

  // Owned; null while closed.
  sqlite3* connection = nullptr;
};
