// What each SMB2 fuzz target does with one input, kept apart from the
// libFuzzer entry points so that the regression replay test
// (smb_fuzz_replay_test.cpp) runs the very same code over the inputs kept in
// tests/fuzz/regressions/ without libFuzzer.
//
// Besides the sanitizers, every target checks its own invariants: whatever
// a parser hands back lies inside the bytes it was given, and the frame
// target's answers are well formed and leave nothing behind. A broken
// invariant aborts with a line saying which.
//
// Thread safety: one input at a time (the frame targets use the
// process-wide lease and lock tables).
#pragma once

#include <cstddef>
#include <cstdint>

// smb_frame_fuzz: the input is a sequence of frames, each a 4-byte length
// header (first byte ignored, then 24 bits big-endian, clipped to what is
// left) and the frame, as received on the wire. Each is handed to one
// logged-in connection over an in-memory share; parked and pending answers
// are completed and the connection ended after the last.
void smb_fuzz_frames(const uint8_t* data, size_t size);
// smb_conns_fuzz: the same records, but each record's first byte picks
// one of three connections over one share (its value modulo 3). The third
// connection's client reads its first answers and then stops reading: the
// server must give up on it while the other two are still served, and each
// connection ends as the server ends it.
void smb_fuzz_connections(const uint8_t* data, size_t size);
// smb_create_fuzz: the input is the body of a CREATE request (the header is
// put in front), decoded with its context chain; the same bytes are also
// walked as a bare context chain.
void smb_fuzz_create(const uint8_t* data, size_t size);
// smb_auth_fuzz: the input is a session set-up security blob: SPNEGO first,
// then the NTLMSSP parsers over the token found, and over the raw input.
void smb_fuzz_auth(const uint8_t* data, size_t size);
// smb_fscc_fuzz: the same bytes through each client-supplied structure
// parser: full EA list, symlink reparse buffer, lease request and break
// acknowledgements, the DACL of a security descriptor, an AAPL query.
void smb_fuzz_fscc(const uint8_t* data, size_t size);
