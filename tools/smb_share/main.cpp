// vemrafs-smb-share: serves one directory over SMB on the loopback
// interface (see smb_share.h).
//
// The directory is served through DirectorySmbVfs (tests/support), by
// the SMB server that smb_share_make_listener binds to SmbShareListener.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "smb_share.h"
#include "smb_share_break.h"
#include "smb_share_capture.h"
#include "support/directory_smb_vfs.h"

int main(int argc, char** argv) {
  SmbShareOptions options;
  std::string error;
  if (!smb_share_parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "vemrafs-smb-share: %s\n%s", error.c_str(), smb_share_usage(argv[0]).c_str());
    return 2;
  }
  // A handler broken on purpose, for the conformance run's own check.
  std::optional<SmbCommandTable> broken;
  if (const char* name = std::getenv(SMB_SHARE_BREAK_ENV); name != nullptr && *name != '\0') {
    uint16_t command = 0;
    if (!smb_share_command_code(name, &command)) {
      std::fprintf(stderr, "vemrafs-smb-share: %s=\"%s\" names no command whose handler can be broken\n",
                   SMB_SHARE_BREAK_ENV, name);
      return 2;
    }
    broken = smb_share_broken_table(smb_default_command_table(), command);
    std::fprintf(stderr, "vemrafs-smb-share: the %s handler is broken on purpose (%s)\n", name, SMB_SHARE_BREAK_ENV);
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
  std::optional<SmbCommandTable> capturing;
  if (!options.capture_dir.empty()) {
    capturing = smb_share_capture_table(broken ? *broken : smb_default_command_table(), options.capture_dir);
    listener->set_commands(&*capturing);
  } else if (broken) {
    listener->set_commands(&*broken);
  }
  return smb_share_run(options, vfs.get(), listener.get(), stdout, stderr);
}
