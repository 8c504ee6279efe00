/*
 * Keeps one process-wide list of claimed data file ids; a claim searches and appends under a
 * single hold of the mutex, so of two threads claiming the same id at once only one gets true.
 */
#include "vemrafs/bindings/open_databases.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex open_databases_mutex;
// A handful at most: the desktop application opens one database.
std::vector<OSFile::FileId> open_databases;  // guarded by open_databases_mutex

}  // namespace

bool claim_database(OSFile::FileId id) {
  std::lock_guard<std::mutex> lock(open_databases_mutex);
  if (std::find(open_databases.begin(), open_databases.end(), id) != open_databases.end()) return false;
  open_databases.push_back(id);
  return true;
}

void release_database(OSFile::FileId id) {
  std::lock_guard<std::mutex> lock(open_databases_mutex);
  auto it = std::find(open_databases.begin(), open_databases.end(), id);
  if (it != open_databases.end()) open_databases.erase(it);
}
