/*
 * Checks the exact bytes DriveStateBuilder produces and which fields copy_rest_from() takes over
 * from an older record. The layout tests write the expected record by hand with put() and compare
 * it with what finish() returns. The copy tests take OldState as the source: values are set on a
 * new builder first, copy_rest_from() then fills in what was not set, and finish() gives the
 * record to inspect. That order matters, because a null patch, an empty text or an empty attribute
 * counts as set and must keep the old value out. Records come from the allocator handed to the
 * builder, so the allocator has to outlive them.
 */
#include "common/db/drive_state_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/types/patch_packed.h"

namespace {

// The result only points at the characters, without a terminator in its size, so the text has to
// stay alive as long as the view is used.
ConstArray<char> drive_state_builder_text(const char* s) { return {std::strlen(s), s}; }
// Also a view: the vector must neither be destroyed nor resized while the result is in use.
ConstArray<unsigned char> bytes(const std::vector<unsigned char>& v) { return {v.size(), v.data()}; }

// An empty field may have a null data pointer; the literal gives the string constructor a real
// address to go with the size 0.
std::string to_string(ConstArray<char> t) { return std::string(t.data ? t.data : "", t.size); }
std::vector<unsigned char> to_vector(ConstArray<unsigned char> v) {
  // An empty view yields an empty vector without any arithmetic on its pointer.
  return v.size ? std::vector<unsigned char>(v.data, v.data + v.size) : std::vector<unsigned char>{};
}

template <typename T>
void put(std::vector<uint8_t>& record, size_t offset, T value) {
  // Copying bytes avoids writing through a cast pointer into the byte vector. There is no bounds
  // check: offset plus the size of T must lie within the record. T is spelled out at the calls
  // because it decides how many bytes are written.
  std::memcpy(record.data() + offset, &value, sizeof value);
}

// A stand-in for a packed patch: the builder copies the whole record by
// the length in its first word and reads nothing else.
std::vector<uint8_t> fake_patch(uint32_t size, uint8_t fill) {
  // The size must be at least 4, since the next step puts the 4-byte length over the first fill
  // bytes.
  std::vector<uint8_t> patch(size, fill);
  std::memcpy(patch.data(), &size, sizeof size);
  return patch;
}

ObjectIdV1 id_of(uint8_t seed) {
  ObjectIdV1 id;
  // All bytes get the same value, so different seeds give different ids and a mixed-up head shows
  // up in a comparison.
  std::memset(id.bytes, seed, sizeof id.bytes);
  return id;
}

// The record's bytes written out field by field from the layout rules
// (texts unpadded, the patch at 8, the attribute table and values at 4,
// each offset counted from its own offset word).
TEST(DriveStateBuilder, LayoutFollowsCallOrderAndAlignments) {
  AllocatorFixed<1024> a;
  std::vector<uint8_t> patch = fake_patch(24, 0xAB);
  // The attributes are set with key 2 before key 1, so the expected bytes also show that the
  // finished table is ordered by key and not by call.
  std::vector<unsigned char> one = {9};
  std::vector<unsigned char> two = {1, 2, 3};
  DriveStateBuilder builder(&a);
  builder.set_remote_uri(drive_state_builder_text("abc"))
      .set_local_patch(reinterpret_cast<const PatchPacked*>(patch.data()))
      .set_user(drive_state_builder_text("u"))
      .set_drive_number(7)
      .set_root_ino(0x1122334455667788ull)
      .set_attribute(2, bytes(two))
      .set_attribute(1, bytes(one));
  const DriveState* state = builder.finish();

  // 136 fixed | 136 "abc" | 139 pad | 144 patch (24) | 168 "u" | 169 pad |
  // 172 table (2 x 12) | 196 value 1 | 197 pad | 200 value 2 | 203 end
  std::vector<uint8_t> want(203, 0);
  put<uint32_t>(want, 0, 3);
  put<uint32_t>(want, 4, 203);
  put<uint32_t>(want, 12, 7);
  put<uint32_t>(want, 16, 3);
  // The text begins right behind the 136 fixed bytes; seen from the word at 20 that is a distance
  // of 116.
  put<int32_t>(want, 20, 136 - 20);
  put<uint32_t>(want, 24, 1);
  // The user text was set after the patch, so it follows it: 144 + 24 = 168, a distance of 140
  // from the word at 28.
  put<int32_t>(want, 28, 168 - 28);
  put<int32_t>(want, 96, 144 - 96);
  put<uint64_t>(want, 104, 0x1122334455667788ull);
  put<uint32_t>(want, 128, 2);
  put<int32_t>(want, 132, 172 - 132);
  std::memcpy(want.data() + 136, "abc", 3);
  std::memcpy(want.data() + 144, patch.data(), patch.size());
  want[168] = 'u';
  // A table entry takes 12 bytes: the key at 0, the value's length at 4 and the value's offset at
  // 8. For key 1 the offset word is at 172 + 8 = 180, and its value at 196 is 16 bytes further on.
  put<uint16_t>(want, 172, 1);
  put<uint32_t>(want, 176, 1);
  put<int32_t>(want, 180, 196 - 180);
  put<uint16_t>(want, 184, 2);
  put<uint32_t>(want, 188, 3);
  put<int32_t>(want, 192, 200 - 192);
  want[196] = 9;
  std::memcpy(want.data() + 200, two.data(), 3);

  // Has to be fatal, because the comparison below reads want.size() bytes from the record.
  ASSERT_EQ(DriveState::size_of(state), want.size());
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(state),
                                 reinterpret_cast<const uint8_t*>(state) + want.size()),
            want);
}

// An empty text and a null patch must add no bytes and leave their length and offset words zero,
// so only three words of the fixed part differ from zero.
TEST(DriveStateBuilder, NothingOptionalGivesTheBareFixedPart) {
  AllocatorFixed<512> a;
  DriveStateBuilder builder(&a);
  builder.set_drive_number(1).set_remote_uri(drive_state_builder_text("")).set_local_patch(nullptr);
  const DriveState* state = builder.finish();
  std::vector<uint8_t> want(DriveState::FIXED_SIZE, 0);
  put<uint32_t>(want, 0, 3);
  put<uint32_t>(want, 4, DriveState::FIXED_SIZE);
  put<uint32_t>(want, 12, 1);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(state),
                                 reinterpret_cast<const uint8_t*>(state) + DriveState::FIXED_SIZE),
            want);
}

// A complete record to copy from: every field set, flags 3 plus a bit the
// builder does not know, two attributes.
struct OldState {
  // The record in state is allocated from here and must not be used once this object is gone.
  AllocatorFixed<2048> a;
  std::vector<uint8_t> patch = fake_patch(40, 0x5C);
  // Three bytes force one byte of padding before the next value, which has to start at a multiple
  // of 4.
  std::vector<unsigned char> spec = {1, 1, 1};
  std::vector<unsigned char> other = {2, 2};
  DriveState* state;

  OldState() {
    DriveStateBuilder builder(&a);
    builder.set_drive_number(4)
        .set_remote_uri(drive_state_builder_text("wss://drive/x"))
        .set_user(drive_state_builder_text("alice"))
        .set_local_head(id_of(1))
        .set_remote_head(id_of(2))
        .set_local_patch(reinterpret_cast<const PatchPacked*>(patch.data()))
        .set_root_ino(77)
        .set_mount_name(drive_state_builder_text("X"))
        .set_mounted(true)
        .set_mount_path(drive_state_builder_text("/mnt/x"))
        .set_read_only(true)
        .set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC, bytes(spec))
        .set_attribute(5, bytes(other));
    state = builder.finish();
    // The setters above gave flags 3, so this makes 0x43. A copy must come out as 3 again.
    state->flags |= 0x40;
  }
};

std::vector<uint8_t> patch_bytes(const DriveState* state) {
  // A null patch has no length word to read, so it is reported as an empty vector.
  if (state->local_patch.is_null()) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(state->local_patch.get());
  return {p, p + PatchPacked::size_of(state->local_patch.get())};
}

// Runs one change per case on a fresh builder, copies the rest from the same old record and checks
// both the changed field and some of its neighbours.
TEST(DriveStateBuilder, CopyRestFromKeepsWhatWasNotSet) {
  OldState old;
  // Plain function pointers suffice because the lambdas capture nothing; check is handed the old
  // record for comparison instead.
  struct Case {
    const char* name;
    void (*set)(DriveStateBuilder&);
    void (*check)(const OldState&, const DriveState*);
  } cases[] = {
      {"nothing set copies every value",
       [](DriveStateBuilder&) {},
       [](const OldState& o, const DriveState* s) {
         EXPECT_EQ(s->drive_number, 4u);
         EXPECT_EQ(to_string(s->remote_uri.get()), "wss://drive/x");
         EXPECT_EQ(to_string(s->user.get()), "alice");
         EXPECT_EQ(to_string(s->mount_name.get()), "X");
         EXPECT_EQ(to_string(s->mount_path.get()), "/mnt/x");
         EXPECT_TRUE(ObjectIdV1::equal(s->local_head, id_of(1)));
         EXPECT_TRUE(ObjectIdV1::equal(s->remote_head, id_of(2)));
         EXPECT_EQ(s->root_ino, 77u);
         EXPECT_EQ(patch_bytes(s), o.patch);
         // Only the two known flag bits are carried over.
         EXPECT_EQ(s->flags, 3u);
         EXPECT_EQ(to_vector(DriveState::get_attribute(s, 1)), o.spec);
         EXPECT_EQ(to_vector(DriveState::get_attribute(s, 5)), o.other);
       }},
      {"a null patch drops the old one",
       [](DriveStateBuilder& b) { b.set_local_patch(nullptr); },
       [](const OldState&, const DriveState* s) { EXPECT_TRUE(s->local_patch.is_null()); }},
      {"an empty text empties the field",
       [](DriveStateBuilder& b) { b.set_remote_uri(drive_state_builder_text("")); },
       [](const OldState&, const DriveState* s) {
         EXPECT_EQ(s->remote_uri.size, 0u);
         EXPECT_EQ(s->remote_uri.data.offset, 0);
         EXPECT_EQ(to_string(s->user.get()), "alice");
       }},
      {"an empty attribute removes it and keeps the others",
       [](DriveStateBuilder& b) { b.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC, {}); },
       [](const OldState& o, const DriveState* s) {
         // Fatal, because the next line indexes the first entry.
         ASSERT_EQ(s->attributes.size, 1u);
         EXPECT_EQ(s->attributes[0].key, 5);
         EXPECT_EQ(to_vector(DriveState::get_attribute(s, 5)), o.other);
       }},
      {"a new attribute value replaces the old",
       [](DriveStateBuilder& b) {
         // Static because bytes() gives only a view and finish() runs after this lambda has
         // returned.
         static const std::vector<unsigned char> replaced = {7, 7, 7, 7, 7};
         b.set_attribute(5, bytes(replaced));
       },
       [](const OldState&, const DriveState* s) {
         EXPECT_EQ(to_vector(DriveState::get_attribute(s, 5)), (std::vector<unsigned char>{7, 7, 7, 7, 7}));
         // Still two entries: the old value for key 5 was replaced and not kept beside the new
         // one.
         EXPECT_EQ(s->attributes.size, 2u);
       }},
      {"unmounting clears only the mount bit",
       [](DriveStateBuilder& b) { b.set_mounted(false); },
       [](const OldState&, const DriveState* s) { EXPECT_EQ(s->flags, DriveState::FLAG_READ_ONLY); }},
      {"clearing read-only keeps mounted",
       [](DriveStateBuilder& b) { b.set_read_only(false); },
       [](const OldState&, const DriveState* s) { EXPECT_EQ(s->flags, DriveState::FLAG_MOUNT); }},
      {"a set head wins over the old one",
       [](DriveStateBuilder& b) { b.set_local_head(id_of(9)).set_root_ino(5); },
       [](const OldState&, const DriveState* s) {
         // The two heads are tracked separately: setting the local one does not stop the remote
         // one from being copied.
         EXPECT_TRUE(ObjectIdV1::equal(s->local_head, id_of(9)));
         EXPECT_TRUE(ObjectIdV1::equal(s->remote_head, id_of(2)));
         EXPECT_EQ(s->root_ino, 5u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorFixed<512> a;
    DriveStateBuilder builder(&a);
    c.set(builder);
    builder.copy_rest_from(old.state);
    const DriveState* state = builder.finish();
    // Checked before anything follows the offsets in the record, and fatal so that the checks
    // below never walk a malformed one.
    ASSERT_TRUE(DriveState::is_valid(state, {DriveState::size_of(state), reinterpret_cast<const uint8_t*>(state)}));
    c.check(old, state);
    // Alignment of the parts, counted from the start of the record.
    auto offset_of = [&](const void* p) {
      return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(state));
    };
    if (!state->local_patch.is_null()) {
      EXPECT_EQ(offset_of(state->local_patch.get()) % 8, 0u);
    }
    // The loop accepts any number of entries, including the single one left by the case that
    // removes an attribute.
    for (const DriveState::Attribute& attribute : state->attributes.get()) {
      EXPECT_EQ(offset_of(&attribute) % 4, 0u);
      EXPECT_EQ(offset_of(attribute.value.get().data) % 4, 0u);
    }
  }
}

// Copied parts follow the rule order: uri, user, mount name, patch, mount
// path, then the attributes; the bytes of a record rebuilt from itself.
TEST(DriveStateBuilder, CopiedPartsFollowTheirOrder) {
  OldState old;
  AllocatorFixed<1024> a;
  DriveStateBuilder builder(&a);
  // OldState set its patch before its mount name, so there the patch comes first. A copy uses its
  // own order instead, which puts the name at 154, ahead of the patch.
  const DriveState* s = builder.copy_rest_from(old.state).finish();
  auto at = [&](const void* p) { return static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(s); };
  const uint64_t uri = at(s->remote_uri.get().data);
  const uint64_t user = at(s->user.get().data);
  const uint64_t mount_name = at(s->mount_name.get().data);
  const uint64_t patch = at(s->local_patch.get());
  const uint64_t mount_path = at(s->mount_path.get().data);
  EXPECT_EQ(uri, 136u);
  // The uri has 13 characters, so the user starts at 149; its 5 characters put the mount name at
  // 154.
  EXPECT_EQ(user, uri + 13);
  EXPECT_EQ(mount_name, user + 5);
  EXPECT_EQ(patch, 160u);  // 155 rounded up to 8
  EXPECT_EQ(mount_path, patch + 40);
  EXPECT_EQ(at(s->attributes.get().data), 208u);  // 206 rounded up to 4
  // The table's two entries take 24 bytes up to 232, the first value 3 bytes plus 1 of padding up
  // to 236, and the second value 2 bytes, which ends the record at 238.
  EXPECT_EQ(DriveState::size_of(s), 208u + 24 + 4 + 2);
}

}  // namespace
