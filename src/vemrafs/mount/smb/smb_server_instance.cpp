/*
 * Runs one process-wide SMB2 server on a thread of its own and writes what its connections report
 * to a log. Starting installs the hooks, opens the listener and then creates the serve thread.
 * From there each hook passes its report to a formatting function and logs the text that comes
 * back. Stopping detaches the thread and the retired file systems from the globals under the
 * mutex, then joins and deletes without it. The formatting functions work only on their arguments,
 * so they can be called without a running server.
 */
#include "vemrafs/mount/smb/smb_server_instance.h"

#include <memory>

#include <fmt/format.h>

#include "abstract/utils/log_text.h"
#include "common/logging.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb/smb_vfs.h"

SmbServer g_server;
std::mutex g_server_mutex;
// Destroying a joinable std::thread terminates the process, so a started server has to be stopped
// before static destruction.
std::thread g_serve_thread;
std::vector<SmbVfs*> g_retired_vfs;

namespace {

std::shared_ptr<spdlog::logger> instance_logger = create_logger("smb");

// The string is built on first use, so it is ready even for a caller in another static
// initialiser. No lock guards it, and smb_mount_host returns a reference to this same string, so a
// later set changes what earlier callers see.
std::string& mount_host_setting() {
  static std::string host = "localhost";
  return host;
}

constexpr const char* COMMAND_NAMES[] = {
    "NEGOTIATE", "SESSION_SETUP",   "LOGOFF",         "TREE_CONNECT", "TREE_DISCONNECT", "CREATE", "CLOSE",
    "FLUSH",     "READ",            "WRITE",          "LOCK",         "IOCTL",           "CANCEL", "ECHO",
    "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO",     "OPLOCK_BREAK",
};
// The assertion ties only the length of the table to the command count. The order matters as well,
// because the command code is the index.
static_assert(sizeof(COMMAND_NAMES) / sizeof(COMMAND_NAMES[0]) == SMB2_COMMAND_COUNT);

// Null data gives an empty string whatever the size says, so the std::string constructor is not
// handed a null pointer.
std::string text_of(ConstArray<char> text) {
  return text.data == nullptr ? std::string() : std::string(text.data, text.size);
}

// Whether a sink of the logger takes trace lines. The sinks added later
// through LateSinks are not asked: that list may change meanwhile.
bool trace_enabled(const spdlog::logger& logger) {
  // The answer is a snapshot: smb_server_start asks once, so a sink whose level changes later has
  // no effect on tracing until the next start.
  for (const spdlog::sink_ptr& sink : logger.sinks()) {
    if (std::dynamic_pointer_cast<LateSinks>(sink)) continue;
    if (sink->should_log(spdlog::level::trace)) return true;
  }
  return false;
}

}  // namespace

const std::string& smb_mount_host() { return mount_host_setting(); }

void smb_set_mount_host(std::string host) { mount_host_setting() = std::move(host); }

const char* smb_command_name(uint16_t command) {
  return command < SMB2_COMMAND_COUNT ? COMMAND_NAMES[command] : "UNKNOWN";
}

// Three READ frames with 1572864 bytes in total and a slowest time of 2500 us give
// "READ=n:3,mb:1.5,max_ms:2.5". The slow and failure counters follow only when they are not zero.
void format_command_stats(const SmbConnReport& report, std::string* out) {
  size_t start = out->size();
  out->reserve(start + 500);
  for (uint16_t command = 0; command < SMB2_COMMAND_COUNT; ++command) {
    const SmbCommandStats& stats = report.commands[command];
    if (stats.n == 0) continue;
    // The test looks at the whole string, so text the caller already had in out is also separated
    // from the first entry.
    if (!out->empty()) out->push_back(' ');
    fmt::format_to(std::back_inserter(*out), "{}=n:{},mb:{:.1f},max_ms:{:.1f}", COMMAND_NAMES[command], stats.n,
                   static_cast<double>(stats.bytes) / 1048576.0, static_cast<double>(stats.max_us) / 1000.0);
    if (stats.gt1ms != 0) fmt::format_to(std::back_inserter(*out), ",gt1ms:{}", stats.gt1ms);
    if (stats.gt10ms != 0) fmt::format_to(std::back_inserter(*out), ",gt10ms:{}", stats.gt10ms);
    if (stats.fail != 0) fmt::format_to(std::back_inserter(*out), ",fail:{}", stats.fail);
  }
  // Comparing with the starting size, not with zero, detects that no entry was added even when out
  // came in with text.
  if (out->size() == start) out->append("(no frames)");
}

// The widths count the "0x" prefix: a detail of 5 prints as 0x00000005, and a dialect of 0x311 as
// 0x0311.
std::string smb_conn_close_line(uint64_t conn, uint8_t reason, uint32_t detail, const SmbConnReport& report) {
  std::string stats;
  format_command_stats(report, &stats);
  return fmt::format("smb_conn_close conn={} reason={} detail={:#010x} dialect={:#06x} frames={} {}", conn,
                     smb_close_reason_name(reason), detail, report.dialect, report.frames, stats);
}

std::string smb_summary_line(const SmbConnReport& report) {
  std::string stats;
  format_command_stats(report, &stats);
  return fmt::format(
      "smb_summary conn={} window_s={:.1f} idle_ms={:.0f} frames={} credits_granted={} credits_consumed={} "
      "credit_net={} {}",
      report.conn, static_cast<double>(report.window_us) / 1e6, static_cast<double>(report.idle_us) / 1000.0,
      report.frames, report.credits_granted, report.credits_consumed,
      static_cast<int64_t>(report.credits_granted - report.credits_consumed), stats);
}

std::string smb_refusal_line(const SmbRefusalReport& report) {
  // The name is the client's: cut and escaped, never logged raw.
  std::string line =
      fmt::format("smb_refusal conn={} why=\"{}\" cmd={} status={:#010x} node={} holder={} name=\"{}\"",
                  report.conn, text_of(report.why), report.cmd, report.status, report.node, report.holder,
                  private_text(text_for_log(report.name)));
  if (report.suppressed != 0) fmt::format_to(std::back_inserter(line), " suppressed={}", report.suppressed);
  return line;
}

// A credit stall has its own form, in which client_credits=0 is fixed text and the fields about
// owed answers are left out. Any other reason prints the oldest owed command by name, with its age
// in seconds.
std::string smb_stall_line(const SmbStallReport& report) {
  std::string why = text_of(report.why);
  double quiet_s = static_cast<double>(report.quiet_us) / 1e6;
  if (why == "credits") {
    return fmt::format(
        "smb_stall conn={} why=credits quiet_s={:.1f} client_credits=0 granted={} consumed={} notifies={} -- the "
        "client is out of credits and cannot send",
        report.conn, quiet_s, report.granted, report.consumed, report.notifies);
  }
  return fmt::format(
      "smb_stall conn={} why={} quiet_s={:.1f} owed={} oldest={} oldest_mid={} oldest_age_s={:.1f} faults={} "
      "notifies={} tree={} client_credits={}",
      report.conn, why, quiet_s, report.owed, smb_command_name(report.oldest_cmd), report.oldest_mid,
      static_cast<double>(report.oldest_age_us) / 1e6, report.faults, report.notifies, report.tree,
      report.client_credits);
}

// Returns one header line plus one line for each held record. The flags are tested in order, so a
// record that is both parked and a cancel prints as parked. Only the last form shows a status. The
// compounded suffix is independent of the form chosen.
std::vector<std::string> smb_recent_lines(uint64_t conn, ConstArray<char> why, const RecordRing<SmbFrameRecord>& ring) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("smb_recent conn={} why={} frames={} (oldest first)", conn, text_of(why), ring.held()));
  for (uint64_t i = 0; i < ring.held(); ++i) {
    const SmbFrameRecord& r = ring.oldest(i);
    const char* tail = (r.flags & SMB_RECORD_COMPOUNDED) != 0 ? " compounded" : "";
    const char* cmd = smb_command_name(r.cmd);
    double dur_ms = static_cast<double>(r.dur_us) / 1000.0;
    double send_ms = static_cast<double>(r.send_us) / 1000.0;
    if ((r.flags & SMB_RECORD_PARKED) != 0) {
      lines.push_back(fmt::format(
          "  mid={} cmd={} charge={} granted={} PARKED, answer owed by the router after {:.1f}ms (send {:.1f}ms){}",
          r.mid, cmd, r.charge, r.granted, dur_ms, send_ms, tail));
    } else if ((r.flags & SMB_RECORD_SENT_DIRECT) != 0) {
      lines.push_back(fmt::format("  mid={} cmd={} charge={} granted={} sent direct from sink, dur_ms={:.3f} "
                                  "send_ms={:.3f}{}",
                                  r.mid, cmd, r.charge, r.granted, dur_ms, send_ms, tail));
    } else if ((r.flags & SMB_RECORD_CANCEL) != 0) {
      lines.push_back(fmt::format("  mid={} cmd={} no reply expected (cancel), dur_ms={:.3f}{}", r.mid, cmd, dur_ms,
                                  tail));
    } else {
      lines.push_back(fmt::format("  mid={} cmd={} status={:#010x} charge={} granted={} dur_ms={:.3f}{}", r.mid, cmd,
                                  r.status, r.charge, r.granted, dur_ms, tail));
    }
  }
  return lines;
}

std::string smb_trace_line(ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail& detail) {
  // disp does not take part in the test: when the other three fields are zero the short form is
  // used and disp is not printed, whatever its value.
  if (detail.access == 0 && detail.share == 0 && detail.opts == 0) {
    return fmt::format("smb: {} cmd={} value={}", text_of(label), command, value);
  }
  return fmt::format("smb: {} cmd={} value={} access={:#x} share={:#x} opts={:#x} disp={}", text_of(label), command,
                     value, detail.access, detail.share, detail.opts, detail.disp);
}

void smb_install_report_hooks(SmbServer* server, bool trace) {
  server->on_conn_open = [](uint64_t conn) { instance_logger->info("smb_conn_open conn={}", conn); };
  server->on_conn_close = [](uint64_t conn, uint8_t reason, uint32_t detail, const SmbConnReport& report) {
    // Only these two reasons count as a normal end and log at info; every other reason logs the
    // same line as a warning.
    bool orderly = reason == SMB_CLOSE_CLIENT_CLOSED || reason == SMB_CLOSE_SERVER_STOPPING;
    instance_logger->log(orderly ? spdlog::level::info : spdlog::level::warn, "{}",
                    smb_conn_close_line(conn, reason, detail, report));
  };
  server->on_summary = [](const SmbConnReport& report) { instance_logger->info("{}", smb_summary_line(report)); };
  server->on_refusal = [](const SmbRefusalReport& report) { instance_logger->warn("{}", smb_refusal_line(report)); };
  server->on_stall = [](const SmbStallReport& report) { instance_logger->warn("{}", smb_stall_line(report)); };
  server->on_recent = [](uint64_t conn, ConstArray<char> why, const RecordRing<SmbFrameRecord>& ring) {
    for (const std::string& line : smb_recent_lines(conn, why, ring)) instance_logger->warn("{}", line);
  };
  if (trace) {
    server->on_trace = [](ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail& detail) {
      instance_logger->trace("{}", smb_trace_line(label, command, value, detail));
    };
  } else {
    // The server object is reused across starts, so the hook is cleared explicitly in case an
    // earlier start installed it.
    server->on_trace = nullptr;
  }
}

// The order matters: the hooks are in place before the listener opens, and the thread is created
// only once listening has succeeded. Assigning to a joinable std::thread would terminate the
// process; smb_server_stop moves the old one out, so a restart finds g_serve_thread empty.
bool smb_server_start() {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  if (g_server.listen_fd.load() >= 0) return true;
  smb_install_report_hooks(&g_server, trace_enabled(*instance_logger));
  if (!g_server.start(0)) return false;
  smb_fuse_allow_blocked_waiters();
  g_serve_thread = std::thread([] { g_server.serve(); });
  instance_logger->info("smb: listening on {}:{}", smb_mount_host(), g_server.port);
  return true;
}

// Must not be called with g_server_mutex held, since the mutex is not recursive, nor on the serve
// thread, which would then join itself.
void smb_server_stop() {
  std::thread serve;
  std::vector<SmbVfs*> retired;
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_server.listen_fd.load() < 0) return;
    g_server.stop();
    serve = std::move(g_serve_thread);
    // A file system retired after this swap stays in the global list until the next stop.
    retired.swap(g_retired_vfs);
  }
  // A connection thread blocked on a FUSE operation that never replies
  // would keep the join below waiting for ever.
  smb_fuse_release_blocked_waiters();
  if (serve.joinable()) serve.join();
  // Deletion comes after the join because connections may use these file systems until the serve
  // thread has ended.
  for (SmbVfs* vfs : retired) delete vfs;
}

// Ownership passes here and ends in a plain delete, so the pointer must come from new and be
// handed over only once.
void smb_retire_vfs(SmbVfs* vfs) { g_retired_vfs.push_back(vfs); }
