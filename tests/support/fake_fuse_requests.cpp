#include "support/fake_fuse_requests.h"

#include "support/recording_smb_calls.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

FakeFuseRequest* of(fuse_req_t req) { return reinterpret_cast<FakeFuseRequest*>(req); }

void answer(fuse_req_t req, FakeFuseRequest::Answer kind) {
  of(req)->answer = kind;
  ++of(req)->answers;
}

// The recording table with every call a request takes replaced.
SmbCalls make_table() {
  SmbCalls table = *recording_smb_calls().table();
  table.smb_fuse_req_userdata = [](fuse_req_t req) { return of(req)->userdata; };
  table.smb_fuse_req_ctx = [](fuse_req_t req) -> const struct fuse_ctx* { return &of(req)->ctx; };
  table.smb_fuse_reply_err = [](fuse_req_t req, int err) {
    answer(req, FakeFuseRequest::ERROR);
    of(req)->error = err;
    return 0;
  };
  table.smb_fuse_reply_none = [](fuse_req_t req) { answer(req, FakeFuseRequest::NO_REPLY); };
  table.smb_fuse_reply_entry = [](fuse_req_t req, const struct fuse_entry_param* e) {
    answer(req, FakeFuseRequest::ENTRY);
    of(req)->entry = *e;
    return 0;
  };
  table.smb_fuse_reply_attr = [](fuse_req_t req, const struct stat* attr, double timeout) {
    answer(req, FakeFuseRequest::ATTR);
    of(req)->attr = *attr;
    of(req)->attr_timeout = timeout;
    return 0;
  };
  table.smb_fuse_reply_statfs = [](fuse_req_t req, const struct statvfs* stbuf) {
    answer(req, FakeFuseRequest::STATFS);
    of(req)->statfs = *stbuf;
    return 0;
  };
  table.smb_fuse_reply_open = [](fuse_req_t req, const struct fuse_file_info*) {
    answer(req, FakeFuseRequest::OPEN);
    return 0;
  };
  table.smb_fuse_reply_buf = [](fuse_req_t req, const char* bytes, size_t size) {
    answer(req, FakeFuseRequest::BUF);
    of(req)->size = size;
    of(req)->bytes.assign(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size);
    return 0;
  };
  table.smb_fuse_reply_create = [](fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info*) {
    answer(req, FakeFuseRequest::CREATE);
    of(req)->entry = *e;
    return 0;
  };
  table.smb_fuse_reply_write = [](fuse_req_t req, size_t count) {
    answer(req, FakeFuseRequest::WRITE);
    of(req)->size = count;
    return 0;
  };
  table.smb_fuse_reply_xattr = [](fuse_req_t req, size_t count) {
    answer(req, FakeFuseRequest::XATTR);
    of(req)->size = count;
    return 0;
  };
  table.smb_fuse_reply_readlink = [](fuse_req_t req, const char*) {
    answer(req, FakeFuseRequest::READLINK);
    return 0;
  };
  return table;
}

const SmbCalls fake_table = make_table();

}  // namespace

FakeFuseRequests::FakeFuseRequests() : former_driver_(MountContext::driver.load()) {
  smb_calls_install(&fake_table);
  MountContext::driver = MountContext::DRIVER_SMB;
}

FakeFuseRequests::~FakeFuseRequests() {
  MountContext::driver = former_driver_;
  smb_calls_install(nullptr);
}
