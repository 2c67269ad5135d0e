#pragma once

#include <cstdint>
#include <map>
#include <string>

class BiLogStore;

// The analytics service's configuration as the client applies it: one process-wide record
// (biServerConfig). ownAppId is written by BiLogger::init and read by every event; all
// other fields are written and read on the flush worker's thread only. No lock.
class BiServerConfig {
 public:
  // Seconds since 1970 from which the configuration in force must be renewed; 0 while none
  // has been taken up in this process.
  int32_t nextRefreshTime = 0;
  // Upload batches go as gzip members ("compress").
  bool compressUploads = true;
  // Environment name to the host that receives its uploads ("url"), byte-wise ordered.
  std::map<std::string, std::string> uploadHosts;
  // Every upload of this run goes to the staging host.
  bool staging = false;
  // Most bytes ("package_size") and rows ("package_line") of one upload batch.
  int32_t packageSize = 0;
  int32_t packageLine = 0;
  // The application identifier given to BiLogger::init.
  std::string ownAppId;

  // The staging host while staging is on, else uploadHosts' entry for environment (exact
  // bytes), else the production host; UTF-16. A host that is not valid UTF-8 gives "".
  std::wstring uploadHostFor(std::string environment) const;

  // A copy of ownAppId.
  std::string appId() const;

  // Makes sure the record holds a configuration in force, from this process, from the copy
  // cached in store or fetched from the service. True when the upload may go on. Runs on
  // the flush worker's thread with its store (defined in BiServerConfigRefresh.cpp).
  bool refresh(BiLogStore* store, std::string environment);

  // The analytics service's host names, fixed by the build (UTF-8, no scheme or path).
  static std::string productionHost();
  static std::string stagingHost();
};

// "/log/f/", the upload path of every environment and host, UTF-16.
std::wstring logUploadPath();

// The one record, built at load among the client's file-scope objects.
extern BiServerConfig biServerConfig;
