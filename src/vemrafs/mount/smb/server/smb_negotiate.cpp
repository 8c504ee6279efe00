/*
 * Answers an SMB2 NEGOTIATE in one pass: it decodes the request, turns away clients it cannot
 * serve, fixes the dialect and capabilities on the connection, and encodes the reply. The dialect
 * comes first because the announced capabilities depend on it. The outcome is left in the
 * connection's state, which becomes negotiated only once the reply is encoded and closing on a
 * refusal.
 */
#include "vemrafs/mount/smb/server/smb_negotiate.h"

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"
#include "vemrafs/mount/smb/proto/spnego.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

// In order of preference.
constexpr uint16_t SPOKEN_DIALECTS[] = {SMB2_DIALECT_302, SMB2_DIALECT_300, SMB2_DIALECT_210, SMB2_DIALECT_202};

bool offered(const uint16_t* dialects, uint64_t count, uint16_t dialect) {
  for (uint64_t i = 0; i < count; ++i) {
    if (dialects[i] == dialect) return true;
  }
  return false;
}

// Ends the connection without an answer: the dispatcher sends nothing for
// a connection that is closing.
uint32_t refuse(SmbConnection* conn) {
  conn->state = SMB_CONN_CLOSING;
  return STATUS_NOT_SUPPORTED;
}

}  // namespace

uint32_t smb_capabilities_for_dialect(uint16_t dialect) {
  if (dialect == SMB2_DIALECT_202) return SMB2_GLOBAL_CAP_DFS;
  return SMB2_GLOBAL_CAP_DFS | SMB2_GLOBAL_CAP_LARGE_MTU;
}

uint16_t smb_choose_dialect(const uint16_t* dialects, uint64_t count, uint16_t max_dialect) {
  for (uint16_t dialect : SPOKEN_DIALECTS) {
    // With max_dialect at 3.0 and an offer of 2.1 and 3.0.2, 3.0.2 is over the limit, 3.0 was not
    // offered, and 2.1 is returned. The order of the client's list has no influence.
    if (dialect <= max_dialect && offered(dialects, count, dialect)) return dialect;
  }
  return 0;
}

uint32_t smb_on_negotiate(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  Smb2NegotiateRequest negotiate;
  if (!smb2_decode_negotiate(&conn->frame_arena, request, &negotiate)) return STATUS_INVALID_PARAMETER;
  // The router gets the GUID before either refusal below, so it is told of refused clients too.
  conn->router->set_client_guid(conn->conn_id, negotiate.client_guid);

  if (negotiate.security_mode & SMB2_NEGOTIATE_SIGNING_REQUIRED) {
    conn->trace("client requires signing", SMB2_NEGOTIATE, negotiate.security_mode);
    return refuse(conn);
  }

  uint16_t max_dialect = conn->config.max_dialect;
  uint16_t dialect = smb_choose_dialect(negotiate.dialects, negotiate.dialect_count, max_dialect);
  if (dialect == 0) {
    for (uint16_t i = 0; i < negotiate.dialect_count; ++i) {
      conn->trace("client dialect", SMB2_NEGOTIATE, negotiate.dialects[i]);
    }
    conn->trace("no acceptable dialect", SMB2_NEGOTIATE, max_dialect);
    return refuse(conn);
  }
  conn->dialect = dialect;
  conn->capabilities = smb_capabilities_for_dialect(dialect);

  Smb2NegotiateResponse response;
  response.security_blob = spnego_build_neg_token_init2(&conn->frame_arena);
  conn->trace("client caps", SMB2_NEGOTIATE, negotiate.capabilities);

  response.security_mode = SMB2_NEGOTIATE_SIGNING_ENABLED;
  response.dialect_revision = dialect;
  response.capabilities = conn->capabilities;
  response.system_time = conn->now_filetime();
  response.server_start_time = 0;
  // A fresh GUID for every NEGOTIATE.
  conn->random_bytes(conn->server_guid, sizeof(conn->server_guid));
  static_assert(sizeof(response.server_guid) == sizeof(conn->server_guid));
  // The assertion above makes one bound valid for both arrays. The connection keeps the same GUID
  // that the client is sent.
  for (uint64_t i = 0; i < sizeof(conn->server_guid); ++i) response.server_guid[i] = conn->server_guid[i];

  smb2_encode_negotiate_response(out, response);
  conn->state = SMB_CONN_NEGOTIATED;
  return STATUS_SUCCESS;
}
