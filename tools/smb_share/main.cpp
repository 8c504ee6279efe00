// vemrafs-smb-share: serves one directory over SMB on the loopback
// interface (see smb_share.h).
//
// The directory is served through DirectorySmbVfs (tests/support), by
// the SMB server that smb_share_make_listener binds to SmbShareListener.

#include <cstdio>
#include <memory>
#include <string>

#include "smb_share.h"
#include "support/directory_smb_vfs.h"

int main(int argc, char** argv) {
  SmbShareOptions options;
  std::string error;
  if (!smb_share_parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "vemrafs-smb-share: %s\n%s", error.c_str(), smb_share_usage(argv[0]).c_str());
    return 2;
  }
  std::unique_ptr<DirectorySmbVfs> vfs = DirectorySmbVfs::open_root(options.root, options.share, &error);
  if (vfs == nullptr) {
    std::fprintf(stderr, "vemrafs-smb-share: %s\n", error.c_str());
    return 1;
  }
  if (options.read_delay_ms != 0) {
    vfs->delay_reads(uint64_t{options.read_delay_ms} * 1000, &SmbAsyncRouter::instance());
  }
  std::unique_ptr<SmbShareListener> listener = smb_share_make_listener();
  return smb_share_run(options, vfs.get(), listener.get(), stdout, stderr);
}
