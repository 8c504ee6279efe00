// SMB2 messages in memory: the 64-byte header, a view of one received
// message, a bounds-checked little-endian reader, an arena writer that
// builds responses, the checks of the offset/length pairs by which a
// request points at its variable fields, and the generic response bodies.
//
// Every command codec reads through Smb2PacketView/Smb2Reader and writes
// through Smb2Writer. Nothing here reads outside the bytes it was given: a
// message too short for a field reads as 0 (view) or fails (reader,
// resolve_buffer), never past its end.
//
// Thread safety: no shared state. A view, reader or writer belongs to the
// thread that handles its frame.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"

inline constexpr uint64_t SMB2_HEADER_SIZE = 64;

// Command codes.
inline constexpr uint16_t SMB2_NEGOTIATE = 0x00;
inline constexpr uint16_t SMB2_SESSION_SETUP = 0x01;
inline constexpr uint16_t SMB2_LOGOFF = 0x02;
inline constexpr uint16_t SMB2_TREE_CONNECT = 0x03;
inline constexpr uint16_t SMB2_TREE_DISCONNECT = 0x04;
inline constexpr uint16_t SMB2_CREATE = 0x05;
inline constexpr uint16_t SMB2_CLOSE = 0x06;
inline constexpr uint16_t SMB2_FLUSH = 0x07;
inline constexpr uint16_t SMB2_READ = 0x08;
inline constexpr uint16_t SMB2_WRITE = 0x09;
inline constexpr uint16_t SMB2_LOCK = 0x0A;
inline constexpr uint16_t SMB2_IOCTL = 0x0B;
inline constexpr uint16_t SMB2_CANCEL = 0x0C;
inline constexpr uint16_t SMB2_ECHO = 0x0D;
inline constexpr uint16_t SMB2_QUERY_DIRECTORY = 0x0E;
inline constexpr uint16_t SMB2_CHANGE_NOTIFY = 0x0F;
inline constexpr uint16_t SMB2_QUERY_INFO = 0x10;
inline constexpr uint16_t SMB2_SET_INFO = 0x11;
inline constexpr uint16_t SMB2_OPLOCK_BREAK = 0x12;
inline constexpr uint16_t SMB2_COMMAND_COUNT = 0x13;

// Header flags.
inline constexpr uint32_t SMB2_FLAGS_SERVER_TO_REDIR = 0x1;
inline constexpr uint32_t SMB2_FLAGS_ASYNC_COMMAND = 0x2;
inline constexpr uint32_t SMB2_FLAGS_RELATED_OPERATIONS = 0x4;

// Little-endian loads and stores at unaligned addresses.
inline uint16_t smb_load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t smb_load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t smb_load_u64(const uint8_t* p) { return uint64_t{smb_load_u32(p)} | (uint64_t{smb_load_u32(p + 4)} << 32); }
inline void smb_store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void smb_store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void smb_store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The header fields a response is encoded from.
struct Smb2Header {
  uint16_t credit_charge = 0;
  uint32_t status = 0;  // NTSTATUS
  uint16_t command = 0;
  uint16_t credits = 0;  // granted, in a response
  uint32_t flags = 0;
  uint32_t next_command = 0;
  uint64_t message_id = 0;
  uint64_t async_id = 0;  // used when flags has SMB2_FLAGS_ASYNC_COMMAND
  uint32_t tree_id = 0;   // used otherwise
  uint64_t session_id = 0;
};

// Writes the 64 header bytes at out: protocol id FE 'S' 'M' 'B', structure
// size 64, the fields, and a zero signature (responses are never signed).
// server_to_client adds SMB2_FLAGS_SERVER_TO_REDIR to the flags.
void smb2_encode_header(uint8_t* out, const Smb2Header& header, bool server_to_client);

struct Smb2Reader;

// One message inside a received frame: its first header byte and its
// length (up to its NextCommand, or to the end of the frame for the last
// message of a chain). Valid only while the frame buffer lives.
struct Smb2PacketView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  Smb2PacketView() = default;
  Smb2PacketView(const uint8_t* data_in, uint64_t size_in) : data(data_in), size(size_in) {}

  // At least a whole header is present.
  bool has_header() const { return data != nullptr && size >= SMB2_HEADER_SIZE; }
  // A whole header that starts with the SMB2 protocol id FE 'S' 'M' 'B'.
  bool is_smb2() const;

  // Header fields read in place; 0 when the message is shorter than a header.
  uint16_t credit_charge() const { return has_header() ? smb_load_u16(data + 6) : 0; }
  uint32_t status() const { return has_header() ? smb_load_u32(data + 8) : 0; }
  uint16_t command() const { return has_header() ? smb_load_u16(data + 12) : 0; }
  uint16_t credit_request() const { return has_header() ? smb_load_u16(data + 14) : 0; }
  uint32_t flags() const { return has_header() ? smb_load_u32(data + 16) : 0; }
  uint32_t next_command() const { return has_header() ? smb_load_u32(data + 20) : 0; }
  uint64_t message_id() const { return has_header() ? smb_load_u64(data + 24) : 0; }
  uint64_t async_id() const { return has_header() ? smb_load_u64(data + 32) : 0; }
  uint32_t tree_id() const { return has_header() ? smb_load_u32(data + 36) : 0; }
  uint64_t session_id() const { return has_header() ? smb_load_u64(data + 40) : 0; }
  bool is_async() const { return (flags() & SMB2_FLAGS_ASYNC_COMMAND) != 0; }
  bool is_related() const { return (flags() & SMB2_FLAGS_RELATED_OPERATIONS) != 0; }

  // The bytes after the header (empty without a whole header).
  ConstArray<uint8_t> body() const;
  // A reader over body().
  Smb2Reader body_reader() const;
};

// A cursor over a byte range. Reads are little-endian. The first read that
// does not fit sets `failed`; from then on every read returns 0 (or null)
// and the position stays, so a decoder reads a whole structure and tests
// ok() once at the end.
struct Smb2Reader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
  bool failed = false;

  Smb2Reader() = default;
  Smb2Reader(const uint8_t* data_in, uint64_t size_in) : data(data_in), size(size_in) {}
  explicit Smb2Reader(ConstArray<uint8_t> bytes) : data(bytes.data), size(bytes.size) {}

  bool ok() const { return !failed; }
  uint64_t remaining() const { return size - pos; }

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // Advances n bytes.
  void skip(uint64_t n);
  // Moves to an absolute position; beyond size fails.
  void seek(uint64_t position);
  // The next n bytes in place, advancing; null when they do not fit (and
  // for n = 0).
  const uint8_t* bytes(uint64_t n);

 private:
  // True and advanced when n more bytes fit; otherwise fails.
  bool take(uint64_t n);
};

// A little-endian byte builder over an arena. Holds one message or a chain
// of them; `base` is where the current message's 64-byte header begins, so
// that the buffer offsets a response carries count from its own header
// (offset_in_message) and align8 pads relative to it. Never frees: it lives
// in its owner's arena and goes with it.
//
// Growth doubles the capacity from 8 (DynamicArray). An impossible size
// fails the assertion "size_wanted < MAX_ELEMS", a writer without an
// allocator "this->allocator != nullptr".
struct Smb2Writer : DynamicArray<uint8_t> {
  uint64_t base = 0;

  Smb2Writer() = default;
  explicit Smb2Writer(Allocator* allocator_in) : DynamicArray<uint8_t>(allocator_in) {}

  // Appends n bytes left for the caller to fill and returns them; null for
  // n = 0.
  uint8_t* grow(uint64_t n);

  void u8(uint8_t value) { *grow(1) = value; }
  void u16(uint16_t value) { smb_store_u16(grow(2), value); }
  void u32(uint32_t value) { smb_store_u32(grow(4), value); }
  void u64(uint64_t value) { smb_store_u64(grow(8), value); }
  // n zero bytes.
  void zero(uint64_t n);
  // Zero bytes until (size - base) is a multiple of 8.
  void align8();
  // A copy of n bytes (nothing for n = 0).
  void bytes(const void* source, uint64_t n);
  // Overwrites bytes already written, at an absolute position of the writer.
  // REQUIRES: at + 2 (or 4) <= size.
  void patch_u16(uint64_t at, uint16_t value);
  void patch_u32(uint64_t at, uint32_t value);

  // Where the next byte goes, counted from the current message's header.
  uint64_t offset_in_message() const { return size - base; }
  uint8_t* message() const { return data + base; }
};

// Fills a response header from the request: command, message id, session
// id, tree id and credit charge copied, status given, credits the larger of
// the request's CreditRequest and its charge (a charge of 0 counting as 1);
// an async request's response gets the async flag and its async id.
// REQUIRES: header cleared by the caller.
void smb2_prepare_response(Smb2Header* header, const Smb2PacketView& request, uint32_t status);

// Appends 64 + length bytes to out: the header (server to client), then a
// copy of the body (nothing when body is null or length 0). Returns the
// number of bytes appended.
uint64_t smb2_build_response(DynamicArray<uint8_t>* out, const Smb2Header& header, const void* body,
                             uint64_t length);

// Checks a variable field of a request given by its offset (from the start
// of the message's header) and length. Length 0 is valid at any offset and
// gives null/0. Otherwise the field must lie after the header and wholly
// inside the message; the check is done in 64 bits, so offset + length
// cannot wrap. False leaves the outputs untouched.
bool resolve_buffer(const Smb2PacketView& request, uint64_t offset, uint64_t length, const uint8_t** out_data,
                    uint64_t* out_length);

// resolve_buffer, then the UTF-16LE bytes turned into UTF-8 in the
// allocator (zero-terminated; an empty text for length 0). Odd lengths and
// unpaired surrogates do not fail. private_chars maps the characters
// clients substitute for the ones a name may not hold back to them.
bool resolve_string(Allocator* allocator, const Smb2PacketView& request, uint64_t offset, uint64_t length,
                    ConstArray<char>* out_text, bool private_chars);

// The 4-byte body of LOGOFF, TREE_DISCONNECT, ECHO, FLUSH and LOCK
// responses: structure size 4, reserved 0.
void smb2_encode_small_response(Smb2Writer* writer);
// The 9-byte error body: structure size 9, no error contexts, ByteCount 0
// and one zero byte.
void smb2_encode_error_response(Smb2Writer* writer);
// The error body with length bytes of error data (ByteCount = length);
// length 0 is smb2_encode_error_response. A null data with a non-zero
// length writes only the 8 fixed bytes.
void smb2_encode_error_response_with_data(Smb2Writer* writer, const void* data, uint32_t length);
