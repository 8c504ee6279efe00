/*
 * Makes a uniquely named directory with mkdtemp, ending the process if that fails, and deletes its
 * whole tree with nftw.
 */
#include "support/scratch_directory.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Zero keeps nftw walking, so an entry that cannot be removed does not stop the rest.
  return 0;
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vemrafs-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) {
    std::perror("mkdtemp");
    abort();
  }
  path_ = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
  // Depth first, without following links out of the directory.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
