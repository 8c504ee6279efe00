// The framing of SMB2 packets on a TCP connection: every packet travels
// behind a 4-byte prefix, one byte of message type (0 when sent, anything
// accepted) and the payload length as 24 bits big-endian. Payloads of 64
// to SMB_FRAME_MAX_PAYLOAD bytes are accepted and sent.
//
// The connection thread reads frames; it and the threads that deliver late
// answers write them, serialised per socket by the connection's sender
// (server/smb_async_router.h). Sends never raise SIGPIPE: a peer that went
// away is a failed send.
//
// Thread safety: no state of its own. A socket may be written from several
// threads only under the caller's lock.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

inline constexpr uint32_t SMB_FRAME_MIN_PAYLOAD = 64;
inline constexpr uint32_t SMB_FRAME_MAX_PAYLOAD = 0x810000;  // 8 MiB of data and 64 KiB of headers
inline constexpr uint32_t SMB_FRAME_PREFIX_SIZE = 4;

// The result of reading one frame, with the detail value it reports.
enum SmbFrameRead : uint8_t {
  SMB_FRAME_OK = 0,          // a whole frame is in the buffer
  SMB_FRAME_EOF = 1,         // peer closed before the first byte of a frame
  SMB_FRAME_TRUNCATED = 2,   // peer closed inside a frame; detail: bytes of the prefix or payload so far
  SMB_FRAME_READ_ERROR = 3,  // read failed; detail: errno
  SMB_FRAME_BAD_LENGTH = 4,  // payload length out of range; detail: the length
  SMB_FRAME_TIMEOUT = 5,     // receive time-out before the first byte
  SMB_FRAME_STALLED = 6,     // a begun frame not whole by its deadline; detail: as for truncated
};

// "ok", "eof", "truncated", "read_error", "bad_length", "timeout",
// "stalled"; "unknown" for any other value.
const char* smb_frame_read_name(SmbFrameRead result);

// The system calls under the frame functions; tests substitute ones that
// cut reads and writes short or fail them.
using SmbReadCall = ssize_t (*)(int socket, void* buffer, size_t length);
using SmbSendmsgCall = ssize_t (*)(int socket, const struct msghdr* message, int flags);

// Reads one frame into buffer (reused between frames: it is resized to the
// payload length and its capacity only grows). A time-out of the socket
// (EAGAIN) ends the read only before the first prefix byte; inside a frame
// it is waited out like EINTR. A bad length stops before the payload, so
// the stream is not resynchronised: the caller closes the connection.
// detail, when not null, receives the value documented with SmbFrameRead.
SmbFrameRead smb_read_netbios_frame(int socket, std::vector<uint8_t>* buffer, uint32_t* detail,
                                    SmbReadCall read_call = nullptr);

// What a connection has received and not yet handed out, for reading
// frames with read-ahead: one read call takes whatever the socket holds,
// often a whole frame or several pipelined ones, where reading exactly
// costs two calls a frame (prefix, then payload). The buffer is reused and
// its capacity only grows. Owned by one thread.
struct SmbFrameReader {
  std::vector<uint8_t> buffer;
  uint64_t start = 0;  // the first byte not yet handed out
  uint64_t end = 0;    // one past the last byte received
};

// Whether a whole frame (or a prefix with a bad length) is buffered, so
// that the next smb_read_netbios_frame_buffered needs no read call.
bool smb_frame_buffered(const SmbFrameReader& reader);

// Reads one frame like smb_read_netbios_frame (same results and details),
// reading ahead into the reader. *payload and *length give the frame's
// payload inside the reader's buffer, valid until the next call. The
// buffer grows with the bytes that arrive, never ahead of them by more
// than it holds (or 64 KiB): a prefix alone commits no memory for the
// length it announces. With a frame_timeout_ms above 0, a frame begun but
// not whole that long after the call began is SMB_FRAME_STALLED.
SmbFrameRead smb_read_netbios_frame_buffered(int socket, SmbFrameReader* reader, const uint8_t** payload,
                                             uint32_t* length, uint32_t* detail, SmbReadCall read_call = nullptr,
                                             int64_t frame_timeout_ms = 0);

// Sends one frame with the given payload. False without writing anything
// when the payload exceeds SMB_FRAME_MAX_PAYLOAD; false on a failed send
// (the peer's end closed, the socket broken). Partial sends resume. With a
// timeout_ms of 0 or more the sends do not block and the whole frame must
// be taken by the socket within that time, else false (part of the frame
// may be out: the caller ends the connection); below 0 the sends block for
// as long as the peer takes.
bool smb_write_netbios_frame(int socket, const void* data, uint64_t length, SmbSendmsgCall send_call = nullptr,
                             int64_t timeout_ms = -1);

// Sends one frame whose payload is head followed by tail, without copying
// them together (a response header and a large read payload).
bool smb_write_netbios_frame_v(int socket, const void* head, uint64_t head_length, const void* tail,
                               uint64_t tail_length, SmbSendmsgCall send_call = nullptr, int64_t timeout_ms = -1);
