/*
 * Assembles a DriveState record in one growing block: a zeroed fixed part at the front, with
 * texts, patch and attributes appended behind it. Setters write their field at once and mark a bit
 * in set_fields; copy_rest_from fills the fields whose bit is clear, so it has to run after the
 * setters. Attributes wait in a map until finish lays them out, which makes finish the last call.
 * An append may move the block and update state, so code here keeps offsets across appends and
 * turns them into pointers afterwards.
 */
#include "common/db/drive_state_builder.h"

#include <cstddef>
#include <cstring>

#include "abstract/types/patch_packed.h"
#include "abstract/types/record_builder.h"

namespace {

template <typename T>
T* field_at(DriveState* state, uint64_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(state) + offset);
}

}  // namespace

DriveStateBuilder::DriveStateBuilder(Allocator* allocator_in) : allocator(allocator_in) {
  // The zeroes matter: fields nobody sets stay empty, and copy_rest_from merges old flag bits with
  // an OR that relies on them starting at 0.
  state = static_cast<DriveState*>(allocator->alloc_zeroed(DriveState::FIXED_SIZE));
  DriveState::set_header(state, DriveState::FIXED_SIZE);
}

// The offset is taken after copy_into, when bytes() already reflects a moved record. 0 can stand
// for "nothing appended" because the fixed part occupies the start of the record.
uint64_t DriveStateBuilder::append(const void* source, uint64_t n, uint64_t alignment) {
  void* target = copy_into(allocator, &state, source, n, alignment);
  if (!target) return 0;
  return static_cast<uint64_t>(static_cast<uint8_t*>(target) - bytes());
}

void DriveStateBuilder::append_text(uint64_t field_offset, ConstArray<char> text) {
  uint64_t at = append(text.data, text.size, TEXT_ALIGNMENT);
  // The field is located only after the append, since an address taken earlier could point into
  // the old block. With the 136-byte fixed part, a first text of 3 bytes lands at offset 136 and a
  // second one at 139. An empty text stores a null array.
  auto* field = field_at<RelArray<char>>(state, field_offset);
  field->set(ConstArray<char>(at ? text.size : 0, at ? reinterpret_cast<const char*>(bytes() + at) : nullptr));
}

void DriveStateBuilder::append_patch(const PatchPacked* patch) {
  uint64_t size = patch ? PatchPacked::size_of(patch) : 0;
  uint64_t at = append(patch, size, PATCH_ALIGNMENT);
  state->local_patch.set(at ? reinterpret_cast<const PatchPacked*>(bytes() + at) : nullptr);
}

DriveStateBuilder& DriveStateBuilder::set_drive_number(uint32_t drive) {
  // The bit records that the caller decided, whatever the value: an explicit 0, or an empty text
  // in the other setters, is kept and not overwritten by copy_rest_from.
  set_fields |= FIELD_DRIVE_NUMBER;
  state->drive_number = drive;
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_remote_uri(ConstArray<char> uri) {
  set_fields |= FIELD_REMOTE_URI;
  append_text(offsetof(DriveState, remote_uri), uri);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_user(ConstArray<char> user) {
  set_fields |= FIELD_USER;
  append_text(offsetof(DriveState, user), user);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_local_head(const ObjectIdV1& head) {
  set_fields |= FIELD_LOCAL_HEAD;
  state->local_head = head;
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_remote_head(const ObjectIdV1& head) {
  set_fields |= FIELD_REMOTE_HEAD;
  state->remote_head = head;
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_local_patch(const PatchPacked* patch) {
  set_fields |= FIELD_LOCAL_PATCH;
  append_patch(patch);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_root_ino(uint64_t ino) {
  set_fields |= FIELD_ROOT_INO;
  state->root_ino = ino;
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_mount_name(ConstArray<char> name) {
  set_fields |= FIELD_MOUNT_NAME;
  append_text(offsetof(DriveState, mount_name), name);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_mounted(bool mounted) {
  set_fields |= FIELD_MOUNTED;
  // Touches only its own bit, so set_mounted and set_read_only can be called in either order.
  state->flags = mounted ? (state->flags | DriveState::FLAG_MOUNT) : (state->flags & ~DriveState::FLAG_MOUNT);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_mount_path(ConstArray<char> path) {
  set_fields |= FIELD_MOUNT_PATH;
  append_text(offsetof(DriveState, mount_path), path);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_read_only(bool read_only) {
  set_fields |= FIELD_READ_ONLY;
  state->flags =
      read_only ? (state->flags | DriveState::FLAG_READ_ONLY) : (state->flags & ~DriveState::FLAG_READ_ONLY);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::set_attribute(uint16_t id, ConstArray<unsigned char> value) {
  // Attributes have no bit in set_fields; presence in the map plays that part. Only the pointer
  // and size are held here, not the bytes.
  attribute_map.set(id, value);
  return *this;
}

DriveStateBuilder& DriveStateBuilder::copy_rest_from(const DriveState* old) {
  auto missing = [this](uint16_t field) { return (set_fields & field) == 0; };
  if (missing(FIELD_DRIVE_NUMBER)) state->drive_number = old->drive_number;
  if (missing(FIELD_REMOTE_URI)) append_text(offsetof(DriveState, remote_uri), old->remote_uri.get());
  if (missing(FIELD_USER)) append_text(offsetof(DriveState, user), old->user.get());
  if (missing(FIELD_MOUNT_NAME)) append_text(offsetof(DriveState, mount_name), old->mount_name.get());
  // An OR is enough, because the bit is still 0 when set_mounted was not called. The other flag is
  // left as it is.
  if (missing(FIELD_MOUNTED)) state->flags |= old->flags & DriveState::FLAG_MOUNT;
  if (missing(FIELD_READ_ONLY)) state->flags |= old->flags & DriveState::FLAG_READ_ONLY;
  if (missing(FIELD_LOCAL_HEAD)) state->local_head = old->local_head;
  if (missing(FIELD_REMOTE_HEAD)) state->remote_head = old->remote_head;
  if (missing(FIELD_LOCAL_PATCH) && !old->local_patch.is_null()) append_patch(old->local_patch.get());
  if (missing(FIELD_ROOT_INO)) state->root_ino = old->root_ino;
  if (missing(FIELD_MOUNT_PATH)) append_text(offsetof(DriveState, mount_path), old->mount_path.get());
  for (const DriveState::Attribute& attribute : old->attributes.get()) {
    // An entry with an empty value also counts as present, which is how a removal keeps the old
    // value out.
    if (!attribute_map.has(attribute.key)) attribute_map.set(attribute.key, attribute.value.get());
  }
  return *this;
}

DriveState* DriveStateBuilder::finish() {
  // Empty entries are dropped only now, after they have blocked the old values. Going backwards
  // keeps the indexes right: erasing entry 1 of 3 moves entry 2 down to 1, and that one has
  // already been checked.
  for (uint64_t i = attribute_map.size(); i-- > 0;) {
    if (attribute_map.array[i].second.size == 0) attribute_map.array.erase(i);
  }
  const uint64_t count = attribute_map.size();
  if (count == 0) return state;

  auto* table = static_cast<uint8_t*>(
      alloc_into(allocator, &state, count * sizeof(DriveState::Attribute), ATTRIBUTE_ALIGNMENT));
  // Kept as an offset because each append in the loop below may move the record and leave table
  // dangling.
  const uint64_t table_at = static_cast<uint64_t>(table - bytes());
  std::memset(table, 0, count * sizeof(DriveState::Attribute));
  state->attributes.set(
      ConstArray<DriveState::Attribute>(count, reinterpret_cast<const DriveState::Attribute*>(table)));

  for (uint64_t i = 0; i < count; ++i) {
    const auto& [id, value] = attribute_map.array[i];
    // The value is appended before the entry is looked up, so that entry points into the record's
    // current block. Alignment can leave gaps: a 5-byte value at 200 ends at 205 and the next
    // starts at 208.
    const uint64_t value_at = append(value.data, value.size, ATTRIBUTE_ALIGNMENT);
    auto* entry = field_at<DriveState::Attribute>(state, table_at + i * sizeof(DriveState::Attribute));
    entry->key = id;
    entry->reserved = 0;
    // value_at is a real offset here, never the 0 for "nothing", because empty values were erased
    // above.
    entry->value.set(ConstArray<unsigned char>(value.size, bytes() + value_at));
  }
  return state;
}
