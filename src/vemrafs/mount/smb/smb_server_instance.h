// The daemon's one SMB2 server: its instance with the daemon's defaults,
// its start and stop, the report hooks that turn what connections report
// into lines of the "smb" logger, and the file systems of ended mount
// sessions, which live until the server stops because connections may
// still hold them.
//
// Thread safety: smb_server_start, smb_server_stop and every share-table
// change of the mount sessions are serialised by g_server_mutex; the serve
// thread is joined outside it, so that mount threads can still remove
// their shares while connections end. The hooks are installed before the
// listener exists and only read while it runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vemrafs/mount/smb/server/smb_reports.h"
#include "vemrafs/mount/smb/server/smb_server.h"

class SmbVfs;

extern SmbServer g_server;
extern std::mutex g_server_mutex;
// Under g_server_mutex: the serve thread, and the retired file systems.
extern std::thread g_serve_thread;
extern std::vector<SmbVfs*> g_retired_vfs;

// The host name through which the SMB client reaches the server; it must
// resolve to 127.0.0.1. "localhost" unless set. Set before mounts start.
const std::string& smb_mount_host();
void smb_set_mount_host(std::string host);

// Installs the hooks and listens on a port the kernel chooses, then serves
// on g_serve_thread; logs "smb: listening on HOST:PORT". True when it
// listens, also when it already did (nothing changes then).
bool smb_server_start();
// Stops listening, ends every connection (blocked FUSE waits included),
// joins the serve thread and then destroys the retired file systems.
// Nothing when the server does not listen.
void smb_server_stop();
// Hands a mount session's file system to the server, which destroys it
// at its stop. REQUIRES: g_server_mutex held.
void smb_retire_vfs(SmbVfs* vfs);

// "NEGOTIATE" .. "OPLOCK_BREAK" for codes 0 to 18, else "UNKNOWN".
const char* smb_command_name(uint16_t command);
// Appends the per-command statistics of report to out (a space before
// each entry when out is not empty); "(no frames)" when nothing was
// written.
void format_command_stats(const SmbConnReport& report, std::string* out);

// The lines the hooks log, one function per hook (the level is the
// hook's; the recent-frames dump gives its header and record lines).
std::string smb_conn_close_line(uint64_t conn, uint8_t reason, uint32_t detail, const SmbConnReport& report);
std::string smb_summary_line(const SmbConnReport& report);
std::string smb_refusal_line(const SmbRefusalReport& report);
std::string smb_stall_line(const SmbStallReport& report);
std::vector<std::string> smb_recent_lines(uint64_t conn, ConstArray<char> why, const RecordRing<SmbFrameRecord>& ring);
std::string smb_trace_line(ConstArray<char> label, uint16_t command, uint64_t value, const SmbTraceDetail& detail);
// Fills the seven hooks of server; on_trace only when trace_enabled.
void smb_install_report_hooks(SmbServer* server, bool trace_enabled);
