// Linked into every test program: before any test runs, XDG_RUNTIME_DIR
// names a fresh directory of this process (mode 0700), removed when the
// program ends. The local XPC services (the relay's socket) live below it,
// so a daemon, a host or an extension under test, and every program a test
// starts, reaches only relays the tests themselves started, never the relay
// of the user who runs the tests on the same machine. Tests that want
// another place still set their own.
#include <stdlib.h>
#include <unistd.h>

#include "support/scratch_directory.h"

namespace {

class PrivateRuntimeDirectory {
 public:
  PrivateRuntimeDirectory() : owner_(getpid()), directory_(new ScratchDirectory) {
    setenv("XDG_RUNTIME_DIR", directory_->path().c_str(), 1);
  }
  // A forked child that exits must leave its parent's directory alone.
  ~PrivateRuntimeDirectory() {
    if (getpid() == owner_) delete directory_;
  }
  PrivateRuntimeDirectory(const PrivateRuntimeDirectory&) = delete;
  PrivateRuntimeDirectory& operator=(const PrivateRuntimeDirectory&) = delete;

 private:
  pid_t owner_;
  ScratchDirectory* directory_;
};

PrivateRuntimeDirectory private_runtime_directory;

}  // namespace
