// The NTSTATUS values the SMB2 server answers with, under their usual names.
// Every handler returns one of these; 0 is success, values with the top two
// bits 11 are errors, 10 warnings, and the small positive ones (PENDING,
// NOTIFY_*) informational.
//
// Thread safety: constants only.
#pragma once

#include <cstdint>

inline constexpr uint32_t STATUS_SUCCESS = 0x00000000;
// Sent as an interim answer when a request will complete later; the final response carries its own
// status.
inline constexpr uint32_t STATUS_PENDING = 0x00000103;
// Ends a pending change notification whose directory handle is being closed.
inline constexpr uint32_t STATUS_NOTIFY_CLEANUP = 0x0000010B;
// Tells the client that the changes could not be listed, so it has to read the directory again.
inline constexpr uint32_t STATUS_NOTIFY_ENUM_DIR = 0x0000010C;

// The answer still carries data, cut to the client's buffer, so this must not be handled like a
// failure without a body.
inline constexpr uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005;
// The normal end of a directory listing; nt_error is false for it.
inline constexpr uint32_t STATUS_NO_MORE_FILES = 0x80000006;
// The open did not take place although nt_error is false, so this value needs a test of its own.
inline constexpr uint32_t STATUS_STOPPED_ON_SYMLINK = 0x8000002D;

inline constexpr uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr uint32_t STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr uint32_t STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
inline constexpr uint32_t STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
// Used when a directory search matches nothing from its start, while STATUS_NO_MORE_FILES ends a
// listing already under way.
inline constexpr uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr uint32_t STATUS_END_OF_FILE = 0xC0000011;
// An ordinary step of a multi-leg login, yet its top bits are 11 and nt_error returns true. Code
// that treats it as progress has to compare for it before calling nt_error.
inline constexpr uint32_t STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
inline constexpr uint32_t STATUS_INVALID_VIEW_SIZE = 0xC000001F;
inline constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr uint32_t STATUS_INVALID_PARAMETER_MIX = 0xC0000030;
inline constexpr uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr uint32_t STATUS_OBJECT_PATH_SYNTAX_BAD = 0xC000003B;
// The last component of the path is missing; STATUS_OBJECT_PATH_NOT_FOUND says that a directory on
// the way to it is.
inline constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr uint32_t STATUS_EAS_NOT_SUPPORTED = 0xC000004F;
inline constexpr uint32_t STATUS_NO_EAS_ON_FILE = 0xC0000052;
// For a read or write that meets another open's byte-range lock; a refused lock request gets
// STATUS_LOCK_NOT_GRANTED instead.
inline constexpr uint32_t STATUS_FILE_LOCK_CONFLICT = 0xC0000054;
inline constexpr uint32_t STATUS_LOCK_NOT_GRANTED = 0xC0000055;
inline constexpr uint32_t STATUS_DELETE_PENDING = 0xC0000056;
inline constexpr uint32_t STATUS_RANGE_NOT_LOCKED = 0xC000007E;
inline constexpr uint32_t STATUS_DISK_FULL = 0xC000007F;
inline constexpr uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr uint32_t STATUS_BAD_IMPERSONATION_LEVEL = 0xC00000A5;
inline constexpr uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
// The tree connection of the request is gone, whereas STATUS_BAD_NETWORK_NAME refuses a share name
// when connecting.
inline constexpr uint32_t STATUS_NETWORK_NAME_DELETED = 0xC00000C9;
inline constexpr uint32_t STATUS_BAD_NETWORK_NAME = 0xC00000CC;
inline constexpr uint32_t STATUS_REQUEST_NOT_ACCEPTED = 0xC00000D0;
inline constexpr uint32_t STATUS_INVALID_OPLOCK_PROTOCOL = 0xC00000E3;
inline constexpr uint32_t STATUS_INTERNAL_ERROR = 0xC00000E5;
inline constexpr uint32_t STATUS_UNEXPECTED_IO_ERROR = 0xC00000E9;
inline constexpr uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr uint32_t STATUS_CANCELLED = 0xC0000120;
inline constexpr uint32_t STATUS_FILE_CLOSED = 0xC0000128;
inline constexpr uint32_t STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr uint32_t STATUS_INVALID_LOCK_RANGE = 0xC00001A1;
inline constexpr uint32_t STATUS_USER_SESSION_DELETED = 0xC0000203;
inline constexpr uint32_t STATUS_NOT_A_REPARSE_POINT = 0xC0000275;

// True for error statuses (0xC0000000 and above); warnings such as
// STATUS_BUFFER_OVERFLOW and informational values are not errors.
inline constexpr bool nt_error(uint32_t status) { return (status & 0xC0000000u) == 0xC0000000u; }
