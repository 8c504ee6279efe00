#include "vemrafs/mount/smb/server/smb_change_notify.h"

#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_change_notify_codec.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"

namespace {

// Access that lets a handle's owner watch the directory: listing it, or
// one of the rights that include listing.
constexpr uint32_t LIST_DIRECTORY = 0x00000001;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t WATCH_ACCESS = LIST_DIRECTORY | MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_READ;

// FileId within the request body.
constexpr uint64_t FILE_ID_OFFSET = 8;
constexpr uint64_t FILE_ID_END = 24;

// The request names the all-ones FileId without being a related operation
// of a chain, where it could name the chain's open.
bool chain_file_id_outside_chain(const SmbConnection* conn, const Smb2PacketView& request) {
  if (conn->message_related) return false;
  ConstArray<uint8_t> body = request.body();
  if (body.size < FILE_ID_END) return false;
  for (uint64_t i = FILE_ID_OFFSET; i < FILE_ID_END; ++i) {
    if (body[i] != 0xFF) return false;
  }
  return true;
}

// A request that waits: its interim goes out now, from here, so that the
// table can hold back an answer that is ready before the interim is.
void send_interim(SmbConnection* conn, const SmbIoContext& context) {
  conn->trace("park mid", SMB2_CHANGE_NOTIFY, context.message_id);
  conn->router->note_parked(conn->conn_id, SMB2_CHANGE_NOTIFY, context.message_id);
  std::vector<uint8_t> interim;
  smb_build_interim_response(&interim, context);
  conn->router->send_frame(conn->conn_id, interim.data(), interim.size());

  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().interim_sent(conn->conn_id, context.message_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
  conn->sent_direct = true;
}

}  // namespace

uint32_t smb_on_change_notify(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (conn->state != SMB_CONN_AUTHENTICATED) return STATUS_USER_SESSION_DELETED;
  if (conn->trees.count(conn->tree_id) == 0) return STATUS_NETWORK_NAME_DELETED;
  if (chain_file_id_outside_chain(conn, request)) return STATUS_NOT_SUPPORTED;
  Smb2ChangeNotifyRequest notify;
  if (!smb2_decode_change_notify(request, &notify)) return STATUS_INVALID_PARAMETER;

  uint64_t file_id = 0;
  SmbOpenFile* open =
      smb_find_open(conn, Smb2FileId{notify.file_id_persistent, notify.file_id_volatile}, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  if (notify.output_buffer_length > SMB_NOTIFY_MAX_OUTPUT_LENGTH || !open->is_dir) return STATUS_INVALID_PARAMETER;
  if ((open->access & WATCH_ACCESS) == 0) return STATUS_ACCESS_DENIED;

  SmbIoContext context = conn->make_io_context(request);
  std::vector<uint8_t> changes;
  SmbNotifyTable& table = SmbNotifyTable::instance();
  uint32_t status = table.watch(smb_notify_file(conn, open->node), smb_notify_owner(conn, request, file_id),
                                notify.completion_filter, (notify.flags & SMB2_WATCH_TREE) != 0,
                                {open->path.size(), open->path.data()}, notify.output_buffer_length, context,
                                &changes);
  if (status == STATUS_SUCCESS || status == STATUS_NOTIFY_ENUM_DIR) {
    smb2_encode_buffer_response(out, changes.data(), changes.size());
    return status;
  }
  if (status != STATUS_PENDING) return status;
  // A request followed by others in its chain cannot wait: the chain's
  // answers go out together.
  if (conn->message_followed) {
    table.abandon(conn->conn_id, context.message_id);
    return STATUS_INTERNAL_ERROR;
  }
  // Another handle's delete of the directory ends its watches when it is
  // marked; a watch made after that (a request that arrived later, or one
  // whose connection thread ran behind the deleting one) would wait for a
  // change that never comes. It ends the same way, answered
  // STATUS_DELETE_PENDING once its interim is out. The delete marks first
  // and then ends the watches, so a mark this look misses finds the watch.
  if (SmbOpenTable::instance().link_deleted(conn->vfs, open->node)) smb_notify_deleted(conn, open->node);
  send_interim(conn, context);
  return STATUS_SUCCESS;
}

bool smb_cancel_notify(SmbConnection* conn, uint64_t message_id, uint64_t async_id) {
  std::vector<SmbNotifyDelivery> deliveries;
  bool found = SmbNotifyTable::instance().cancel(conn->conn_id, message_id, async_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
  return found;
}

void smb_end_notifies_for_tree(SmbConnection* conn, uint32_t tree_id) {
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().release_tree(conn->conn_id, tree_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

void smb_end_notifies_for_session(SmbConnection* conn, uint64_t session_id) {
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().release_session(conn->conn_id, session_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

void smb_end_notifies(SmbConnection* conn) {
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().remove_connection(conn->conn_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

uint64_t smb_tree_watches_for(uint64_t conn_id) { return SmbNotifyTable::instance().tree_watches_for(conn_id); }
