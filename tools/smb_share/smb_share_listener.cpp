// The SMB server as the share tool's listener: one share in the server's
// share table, the server's own loopback listener and accept loop, and the
// one-second sweep that the daemon runs on its main loop (written files
// left quiet lose their caching; breaks nobody acknowledged expire, which
// wakes the requests parked behind them).

#include "smb_share.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_server.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"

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
  void serve() override {
    std::thread sweep([this] { sweep_until_stopped(); });
    server_.serve();
    end_sweep();
    sweep.join();
  }
  void stop() override {
    server_.stop();
    end_sweep();
  }

 private:
  void sweep_until_stopped() {
    std::unique_lock<std::mutex> lock(sweep_mutex_);
    while (!sweep_wake_.wait_for(lock, std::chrono::milliseconds(SMB_SWEEP_PERIOD_MS), [this] { return stopped_; })) {
      lock.unlock();
      smb_break_quiet_written_leases(SMB_WRITE_QUIET_MS);
      smb_expire_lease_breaks();
      lock.lock();
    }
  }
  void end_sweep() {
    {
      std::lock_guard<std::mutex> lock(sweep_mutex_);
      stopped_ = true;
    }
    sweep_wake_.notify_all();
  }

  SmbServer server_;
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<SmbShareListener> smb_share_make_listener() { return std::make_unique<ServerListener>(); }
