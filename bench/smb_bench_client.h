// A small SMB2 client for measuring request rates of the server: it logs in
// as a guest (NEGOTIATE, two SESSION_SETUP legs of SPNEGO-wrapped
// NTLMSSP, TREE_CONNECT) over the raw test client's framing, then sends
// ECHOs with several in flight, or opens and closes one path.
//
// Messages are laid out here from the header and body layouts; the server's
// own encoders are not used, so the figures include nothing of the
// client's making beyond building a few bytes per request.
//
// Thread safety: one client per thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/der_element.h"
#include "support/smb_test_client.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

namespace smb_bench {

// Credits asked for with every request: enough that a connection keeps a
// few requests in flight without waiting for a grant.
constexpr uint16_t CREDITS_ASKED = 64;
constexpr uint32_t STATUS_SUCCESS = 0;
constexpr uint32_t STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;

inline void put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}
inline void put32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void put64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An ASCII name as UTF-16LE, as names travel on the wire.
inline std::vector<uint8_t> utf16(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) put16(&out, static_cast<uint8_t>(c));
  return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The NTLMSSP NEGOTIATE of an anonymous login: Unicode, NTLM, extended
// session security, no signing.
inline std::vector<uint8_t> ntlm_negotiate() {
  std::vector<uint8_t> out = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put32(&out, 1);
  put32(&out, 0x00088205);
  out.resize(32, 0);  // empty domain and workstation fields
  return out;
}

// An anonymous AUTHENTICATE: every field empty, pointing at the end of the
// 64-byte fixed part.
inline std::vector<uint8_t> ntlm_authenticate() {
  std::vector<uint8_t> out = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put32(&out, 3);
  for (int field = 0; field < 6; field++) {
    put16(&out, 0);
    put16(&out, 0);
    put32(&out, 64);
  }
  put32(&out, 0x00088205);
  return out;
}

// The first leg's token: a GSS-API initial context token holding a
// NegTokenInit that offers NTLMSSP and carries the NEGOTIATE.
inline std::vector<uint8_t> spnego_init(const std::vector<uint8_t>& token) {
  const std::vector<uint8_t> spnego_oid = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
  const std::vector<uint8_t> ntlm_oid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
  std::vector<uint8_t> mech_types = der_element(0xA0, der_element(0x30, ntlm_oid));
  std::vector<uint8_t> mech_token = der_element(0xA2, der_element(0x04, token));
  return der_element(0x60, concat(spnego_oid, der_element(0xA0, der_element(0x30, concat(mech_types, mech_token)))));
}

// A later leg's token: a NegTokenResp whose responseToken is the
// AUTHENTICATE.
inline std::vector<uint8_t> spnego_response(const std::vector<uint8_t>& token) {
  return der_element(0xA1, der_element(0x30, der_element(0xA2, der_element(0x04, token))));
}

inline std::vector<uint8_t> negotiate_body() {
  const uint16_t dialects[] = {0x0202, 0x0210, 0x0300};
  std::vector<uint8_t> body;
  put16(&body, 36);
  put16(&body, 3);
  put16(&body, 1);  // signing enabled, not required
  put16(&body, 0);
  put32(&body, 0);
  for (int i = 0; i < 16; i++) body.push_back(static_cast<uint8_t>(i * 17 + 1));  // client guid
  put64(&body, 0);
  for (uint16_t dialect : dialects) put16(&body, dialect);
  return body;
}

inline std::vector<uint8_t> session_setup_body(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> body;
  put16(&body, 25);
  body.push_back(0);  // flags
  body.push_back(1);  // signing enabled
  put32(&body, 0);
  put32(&body, 0);
  put16(&body, static_cast<uint16_t>(SMB2_HEADER_SIZE + 24));
  put16(&body, static_cast<uint16_t>(blob.size()));
  put64(&body, 0);
  return concat(body, blob);
}

inline std::vector<uint8_t> tree_connect_body(const std::string& unc) {
  std::vector<uint8_t> path = utf16(unc);
  std::vector<uint8_t> body;
  put16(&body, 9);
  put16(&body, 0);
  put16(&body, static_cast<uint16_t>(SMB2_HEADER_SIZE + 8));
  put16(&body, static_cast<uint16_t>(path.size()));
  return concat(body, path);
}

// Opens an existing file for reading its attributes and data, sharing
// everything, without an oplock.
inline std::vector<uint8_t> create_body(const std::string& name) {
  std::vector<uint8_t> path = utf16(name);
  std::vector<uint8_t> body;
  put16(&body, 57);
  body.push_back(0);       // security flags
  body.push_back(0);       // no oplock
  put32(&body, 2);         // impersonation
  put64(&body, 0);
  put64(&body, 0);
  put32(&body, 0x00120089);  // read data, EAs and attributes, read control, synchronize
  put32(&body, 0);           // attributes
  put32(&body, 7);           // share read, write and delete
  put32(&body, 1);           // FILE_OPEN
  put32(&body, 0x40);        // FILE_NON_DIRECTORY_FILE
  put16(&body, static_cast<uint16_t>(SMB2_HEADER_SIZE + 56));
  put16(&body, static_cast<uint16_t>(path.size()));
  put32(&body, 0);
  put32(&body, 0);
  return concat(body, path);
}

inline std::vector<uint8_t> close_body(const uint8_t file_id[16]) {
  std::vector<uint8_t> body;
  put16(&body, 24);
  put16(&body, 0);
  put32(&body, 0);
  body.insert(body.end(), file_id, file_id + 16);
  return body;
}

// A logged-in connection to one share.
class Client {
 public:
  explicit Client(uint16_t port) : raw_(port) {}

  // Negotiates, logs in as a guest and connects to //127.0.0.1/share.
  // False, with *error set, when any step fails.
  bool connect(const std::string& share, std::string* error) {
    if (!raw_.connected()) return fail(error, "cannot connect");
    std::vector<uint8_t> reply;
    if (!call(SMB2_NEGOTIATE, negotiate_body(), &reply) || status(reply) != STATUS_SUCCESS) {
      return fail(error, "negotiate failed");
    }
    if (!call(SMB2_SESSION_SETUP, session_setup_body(spnego_init(ntlm_negotiate())), &reply) ||
        status(reply) != STATUS_MORE_PROCESSING_REQUIRED) {
      return fail(error, "session setup (first leg) failed");
    }
    session_id_ = smb_load_u64(reply.data() + 40);
    if (!call(SMB2_SESSION_SETUP, session_setup_body(spnego_response(ntlm_authenticate())), &reply) ||
        status(reply) != STATUS_SUCCESS) {
      return fail(error, "session setup (second leg) failed");
    }
    if (!call(SMB2_TREE_CONNECT, tree_connect_body("\\\\127.0.0.1\\" + share), &reply) ||
        status(reply) != STATUS_SUCCESS) {
      return fail(error, "tree connect failed");
    }
    tree_id_ = smb_load_u32(reply.data() + 36);
    return true;
  }

  // Sends one ECHO without waiting for its answer.
  bool send_echo() { return send(SMB2_ECHO, {4, 0, 0, 0}); }

  // Reads one answer frame; false unless it is a success.
  bool read_success() {
    std::vector<uint8_t> reply;
    return raw_.read_frame(&reply) == SmbTestRead::FRAME && reply.size() >= SMB2_HEADER_SIZE &&
           status(reply) == STATUS_SUCCESS;
  }

  // Opens name and closes it again, one request after the other.
  bool open_close(const std::string& name) {
    std::vector<uint8_t> reply;
    if (!call(SMB2_CREATE, create_body(name), &reply) || status(reply) != STATUS_SUCCESS ||
        reply.size() < SMB2_HEADER_SIZE + 80) {
      return false;
    }
    uint8_t file_id[16];
    std::copy(reply.begin() + SMB2_HEADER_SIZE + 64, reply.begin() + SMB2_HEADER_SIZE + 80, file_id);
    return call(SMB2_CLOSE, close_body(file_id), &reply) && status(reply) == STATUS_SUCCESS;
  }

 private:
  static uint32_t status(const std::vector<uint8_t>& reply) { return smb_load_u32(reply.data() + 8); }
  static bool fail(std::string* error, const char* what) {
    *error = what;
    return false;
  }

  bool send(uint16_t command, std::vector<uint8_t> body) {
    SmbTestMessage message;
    message.command = command;
    message.message_id = next_message_id_++;
    message.session_id = session_id_;
    message.tree_id = tree_id_;
    message.credit_request = CREDITS_ASKED;
    message.body = std::move(body);
    return raw_.send_frame(smb_test_message(message));
  }

  bool call(uint16_t command, std::vector<uint8_t> body, std::vector<uint8_t>* reply) {
    return send(command, std::move(body)) && raw_.read_frame(reply) == SmbTestRead::FRAME &&
           reply->size() >= SMB2_HEADER_SIZE;
  }

  SmbTestClient raw_;
  uint64_t next_message_id_ = 0;
  uint64_t session_id_ = 0;
  uint32_t tree_id_ = 0;
};

}  // namespace smb_bench
