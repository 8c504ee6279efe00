/*
 * Adapts drive records of the database to the smaller AuthDrive view. Reads hand out views into
 * the records without copying the strings; a user change rewrites the whole record.
 */
#include "vemrafs/auth/database_auth_drives.h"

#include "common/db/drive_state_builder.h"

namespace {

AuthDrive auth_drive_of(const DriveState* state) {
  return {state->drive_number, state->remote_uri.get(), state->user.get()};
}

}  // namespace

bool DatabaseAuthDrives::list(DriveDB::Txn txn, Allocator* allocator, ConstArray<AuthDrive>* out) {
  ConstArray<const DriveState*> states;
  if (!DriveDB::lookup_all_drives(txn, allocator, &states)) return false;
  // The extra element keeps the request above zero bytes when there are no drives.
  auto* drives = static_cast<AuthDrive*>(allocator->alloc(sizeof(AuthDrive) * (states.size + 1)));
  for (uint64_t i = 0; i < states.size; ++i) drives[i] = auth_drive_of(states[i]);
  *out = {states.size, drives};
  return true;
}

bool DatabaseAuthDrives::lookup(DriveDB::Txn txn, uint32_t drive_number, AuthDrive* out) {
  // Rewinding here keeps repeated lookups from filling the fixed buffer, at the price of ending
  // the views of the previous lookup.
  lookup_copies_.reset();
  const DriveState* state = DriveDB::lookup_drive(txn, drive_number, &lookup_copies_);
  if (!state) return false;
  *out = auth_drive_of(state);
  return true;
}

bool DatabaseAuthDrives::set_user(DriveDB::Txn txn, uint32_t drive_number, ConstArray<char> user) {
  AllocatorFixed<1024> scratch;
  const DriveState* old = DriveDB::lookup_drive(txn, drive_number, &scratch);
  if (!old) return false;
  DriveStateBuilder builder(&scratch);
  builder.set_user(user).copy_rest_from(old);
  return DriveDB::insert_drive(txn, builder.finish());
}
