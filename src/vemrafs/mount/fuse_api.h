// The FUSE library's types and declarations, as the program sees them: the
// libfuse 2 low-level interface at API version 26, with 64-bit file
// offsets (the build defines FUSE_USE_VERSION and _FILE_OFFSET_BITS for
// every user of the mount library, since struct stat and off_t depend on
// the latter). Only the headers are used: the library itself is opened at
// run time (fuse_library.h), never linked.
#pragma once

#if !defined(FUSE_USE_VERSION) || FUSE_USE_VERSION != 26
#error "the mount code is written against FUSE_USE_VERSION 26"
#endif

#include <fuse/fuse_lowlevel.h>
#include <fuse/fuse_opt.h>

// Every call the program makes into the FUSE library, in the order the
// loader resolves them: X(result, name, symbol version, (parameters),
// (arguments)). The version is the call's default version in libfuse 2.9;
// older versions of fuse_mount, fuse_unmount and fuse_lowlevel_new take
// other arguments. Each call has a twin of the same signature named with
// the prefix "smb_" in the SMB server's table (smb_calls.h).
#define VEMRAFS_FUSE_CALLS(X)                                                                                       \
  X(size_t, fuse_add_direntry, "FUSE_2.6",                                                                          \
    (fuse_req_t req, char* buf, size_t bufsize, const char* name, const struct stat* stbuf, off_t off),             \
    (req, buf, bufsize, name, stbuf, off))                                                                          \
  X(struct fuse_session*, fuse_lowlevel_new, "FUSE_2.6",                                                            \
    (struct fuse_args * args, const struct fuse_lowlevel_ops* op, size_t op_size, void* userdata),                  \
    (args, op, op_size, userdata))                                                                                  \
  X(int, fuse_lowlevel_notify_delete, "FUSE_2.9",                                                                   \
    (struct fuse_chan * ch, fuse_ino_t parent, fuse_ino_t child, const char* name, size_t namelen),                 \
    (ch, parent, child, name, namelen))                                                                             \
  X(int, fuse_lowlevel_notify_inval_entry, "FUSE_2.8",                                                              \
    (struct fuse_chan * ch, fuse_ino_t parent, const char* name, size_t namelen), (ch, parent, name, namelen))      \
  X(int, fuse_lowlevel_notify_inval_inode, "FUSE_2.8", (struct fuse_chan * ch, fuse_ino_t ino, off_t off, off_t len), \
    (ch, ino, off, len))                                                                                            \
  X(struct fuse_chan*, fuse_mount, "FUSE_2.6", (const char* mountpoint, struct fuse_args* args), (mountpoint, args)) \
  X(void, fuse_opt_free_args, "FUSE_2.5", (struct fuse_args * args), (args))                                        \
  X(int, fuse_parse_cmdline, "FUSE_2.5",                                                                            \
    (struct fuse_args * args, char** mountpoint, int* multithreaded, int* foreground),                              \
    (args, mountpoint, multithreaded, foreground))                                                                  \
  X(void, fuse_remove_signal_handlers, "FUSE_2.5", (struct fuse_session * se), (se))                                \
  X(int, fuse_reply_attr, "FUSE_2.4", (fuse_req_t req, const struct stat* attr, double attr_timeout),               \
    (req, attr, attr_timeout))                                                                                      \
  X(int, fuse_reply_buf, "FUSE_2.4", (fuse_req_t req, const char* buf, size_t size), (req, buf, size))              \
  X(int, fuse_reply_create, "FUSE_2.5",                                                                             \
    (fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info* fi), (req, e, fi))              \
  X(int, fuse_reply_entry, "FUSE_2.4", (fuse_req_t req, const struct fuse_entry_param* e), (req, e))                \
  X(int, fuse_reply_err, "FUSE_2.4", (fuse_req_t req, int err), (req, err))                                         \
  X(int, fuse_reply_open, "FUSE_2.5", (fuse_req_t req, const struct fuse_file_info* fi), (req, fi))                 \
  X(int, fuse_reply_statfs, "FUSE_2.5", (fuse_req_t req, const struct statvfs* stbuf), (req, stbuf))                \
  X(int, fuse_reply_readlink, "FUSE_2.4", (fuse_req_t req, const char* link), (req, link))                          \
  X(int, fuse_reply_write, "FUSE_2.4", (fuse_req_t req, size_t count), (req, count))                                \
  X(int, fuse_reply_xattr, "FUSE_2.4", (fuse_req_t req, size_t count), (req, count))                                \
  X(const struct fuse_ctx*, fuse_req_ctx, "FUSE_2.8", (fuse_req_t req), (req))                                      \
  X(void*, fuse_req_userdata, "FUSE_2.4", (fuse_req_t req), (req))                                                  \
  X(void, fuse_session_add_chan, "FUSE_2.4", (struct fuse_session * se, struct fuse_chan * ch), (se, ch))           \
  X(void, fuse_session_destroy, "FUSE_2.4", (struct fuse_session * se), (se))                                       \
  X(void, fuse_session_remove_chan, "FUSE_2.6", (struct fuse_chan * ch), (ch))                                      \
  X(int, fuse_set_signal_handlers, "FUSE_2.5", (struct fuse_session * se), (se))                                    \
  X(void, fuse_unmount, "FUSE_2.6", (const char* mountpoint, struct fuse_chan* ch), (mountpoint, ch))               \
  X(void, fuse_reply_none, "FUSE_2.4", (fuse_req_t req), (req))                                                   \
  X(void, fuse_req_interrupt_func, "FUSE_2.6", (fuse_req_t req, fuse_interrupt_func_t func, void* data),            \
    (req, func, data))                                                                                              \
  X(int, fuse_req_interrupted, "FUSE_2.6", (fuse_req_t req), (req))                                                 \
  X(int, fuse_reply_data, "FUSE_2.9", (fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags),    \
    (req, bufv, flags))

// The calls only the FUSE driver makes, in the same form: its own request
// loop (session_loop.h) over the library's session, and the reply of its
// own making that opens a folder whose listing the kernel keeps
// (reply_open_dir in fuse_op_common.h). They have no twin in the SMB
// server's table, which has no request stream to receive from (its
// clients' requests come in on its own threads) and serves a session with
// smb_fuse_session_loop_mt instead; its folder opens keep nothing.
#define VEMRAFS_FUSE_LIBRARY_CALLS(X)                                                                                \
  X(size_t, fuse_chan_bufsize, "FUSE_2.4", (struct fuse_chan * ch), (ch))                                           \
  X(int, fuse_session_exited, "FUSE_2.4", (struct fuse_session * se), (se))                                         \
  X(struct fuse_chan*, fuse_session_next_chan, "FUSE_2.4", (struct fuse_session * se, struct fuse_chan * ch),       \
    (se, ch))                                                                                                       \
  X(void, fuse_session_process_buf, "FUSE_2.9",                                                                     \
    (struct fuse_session * se, const struct fuse_buf* buf, struct fuse_chan* ch), (se, buf, ch))                    \
  X(int, fuse_session_receive_buf, "FUSE_2.9", (struct fuse_session * se, struct fuse_buf * buf, struct fuse_chan * *chp), \
    (se, buf, chp))                                                                                                  \
  X(int, fuse_reply_iov, "FUSE_2.7", (fuse_req_t req, const struct iovec* iov, int count), (req, iov, count))

// The number of calls in both lists.
inline constexpr int FUSE_CALL_COUNT = 36;
