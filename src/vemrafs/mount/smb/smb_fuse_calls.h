// The SMB server's side of the mount code's FUSE calls: the mount
// sequence that turns a mount into a share of the in-process SMB2 server
// (and has the platform's SMB client mount it, where there is one), the
// invalidation notices that become lease breaks and namespace changes, the
// write-cache questions of the drive connections, and the table of all of
// them that the call shim reaches while MountContext::driver is 2.
//
// The SMB client is a platform setting (SmbMountCommand). By default it is
// the kernel's CIFS client when mount.cifs is installed and the kernel
// knows cifs; elsewhere there is none: the share stays published, the
// mount point stays a plain directory and the session runs until it is
// unmounted. Programs run through posix_spawn with an argument vector,
// never through a shell.
//
// Thread safety: the mount sequence runs on the mount's own thread, except
// smb_fuse_stop (any thread). Share-table changes take g_server_mutex. The
// settings are set before mounts start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/smb/fuse_ops_vfs.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb_calls.h"

// How the share is mounted and unmounted. Each argument is one element of
// the vector handed to the program; in it "{url}" becomes the share's URL
// (//GUEST:@HOST:PORT/SHARE, the share percent-encoded), "{unc}"
// //HOST/SHARE, "{port}" the port and "{mount_point}" the mount point.
struct SmbMountCommand {
  std::string program;  // empty: no SMB client; nothing is run
  std::vector<std::string> arguments;
  std::string unmount_program;  // empty: nothing is run
  std::vector<std::string> unmount_arguments;
};

// The command in force; smb_default_mount_command() until set.
const SmbMountCommand& smb_mount_command();
void smb_set_mount_command(SmbMountCommand command);
// mount.cifs //HOST/SHARE MNT -o port=N,guest,vers=3.0 and umount MNT when
// mount.cifs is installed and /proc/filesystems lists cifs; else none.
SmbMountCommand smb_default_mount_command();

// The share name of a mount point: its last component, "drive" when that
// is empty.
std::string smb_share_name_of(const std::string& mount_point);
// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string smb_url_encode(const std::string& text);
// The arguments with their placeholders filled in.
std::vector<std::string> smb_mount_arguments(const std::vector<std::string>& arguments, const std::string& host,
                                             uint16_t port, const std::string& share,
                                             const std::string& mount_point);

// The operations the sessions' file systems run; the drive's own unless a
// test sets others (null restores them).
void smb_fuse_set_vfs_ops(const FuseOpsVfsOps* ops);

// The mount sequence, in the order the mount thread calls it.
int smb_fuse_parse_cmdline(struct fuse_args* args, char** mount_point, int* multithreaded, int* foreground);
struct fuse_chan* smb_fuse_mount(const char* mount_point, struct fuse_args* args);
struct fuse_session* smb_fuse_lowlevel_new(struct fuse_args* args, const struct fuse_lowlevel_ops* ops,
                                           size_t ops_size, void* userdata);
int smb_fuse_set_signal_handlers(struct fuse_session* session);
void smb_fuse_session_add_chan(struct fuse_session* session, struct fuse_chan* channel);
int smb_fuse_session_loop_mt(struct fuse_session* session);
void smb_fuse_session_remove_chan(struct fuse_chan* channel);
void smb_fuse_remove_signal_handlers(struct fuse_session* session);
void smb_fuse_session_destroy(struct fuse_session* session);
void smb_fuse_unmount(const char* mount_point, struct fuse_chan* channel);
void smb_fuse_opt_free_args(struct fuse_args* args);
// Unpublishes the channel's share and ends its session loop; nothing for
// null, harmless twice.
void smb_fuse_stop(struct fuse_chan* channel);

// Notices of changes made elsewhere.
int smb_fuse_lowlevel_notify_inval_inode(struct fuse_chan* channel, fuse_ino_t ino, off_t offset, off_t length);
int smb_fuse_lowlevel_notify_inval_entry(struct fuse_chan* channel, fuse_ino_t parent, const char* name,
                                         size_t name_length);
int smb_fuse_lowlevel_notify_delete(struct fuse_chan* channel, fuse_ino_t parent, fuse_ino_t child,
                                    const char* name, size_t name_length);

// The table of every function above and of the request functions
// (smb_fuse_request.h), the server's start and stop and the questions.
const SmbCalls& smb_fuse_calls();
