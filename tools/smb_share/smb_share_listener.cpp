// The SMB server as the share tool's listener: one share in the server's
// share table, the server's own loopback listener and accept loop.

#include "smb_share.h"

#include "vemrafs/mount/smb/server/smb_server.h"

namespace {

class ServerListener : public SmbShareListener {
 public:
  void add_share(const std::string& name, SmbVfs* vfs) override {
    // The table copies the name.
    server_.shares.add(ConstArray<char>(name.size(), name.data()), vfs);
  }
  void set_commands(const SmbCommandTable* commands) override { server_.commands = commands; }
  bool start(uint16_t port) override { return server_.start(port); }
  uint16_t port() const override { return server_.port; }
  void serve() override { server_.serve(); }
  void stop() override { server_.stop(); }

 private:
  SmbServer server_;
};

}  // namespace

std::unique_ptr<SmbShareListener> smb_share_make_listener() { return std::make_unique<ServerListener>(); }
