#include "abstract/model/subdrive_spec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr uint64_t ENTRY_ALIGNMENT = 4;
// Paths sit at multiples of 4 so that their tables can be read in place.
constexpr uint64_t PATH_ALIGNMENT = 4;
constexpr char SEPARATOR = '/';
constexpr const char* PATHS_CLAIM = "paths";

SubdriveSpec::Entry* entry_table(SubdriveSpec* spec) {
  return reinterpret_cast<SubdriveSpec::Entry*>(reinterpret_cast<uint8_t*>(spec) + SubdriveSpec::FIXED_SIZE);
}

// q has fewer components than r and they are r's first ones. A root q
// covers every other path.
bool covers(const Path* q, const Path* r) { return Path::is_descendant(r, q); }

// Splits one claim string into path components. Empty inner components (a
// doubled separator) stay; a leading and a trailing separator add nothing
// when other components remain. Only "" and "/" name the whole drive and
// give no component; "//" leaves one empty component, a path that no entry
// has, so it admits nothing.
void split_components(ConstArray<char> text, DynamicArray<ConstArray<char>>* components) {
  if (text.size == 0 || (text.size == 1 && text[0] == SEPARATOR)) return;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= text.size; ++i) {
    if (i < text.size && text[i] != SEPARATOR) continue;
    components->push_back({i - start, text.data + start});
    start = i + 1;
  }
  if (components->size > 1 && components->front().size == 0) components->erase(uint64_t{0});
  if (components->size > 1 && components->back().size == 0) components->pop_back();
}

}  // namespace

template <>
const SubdriveSpec* DriveState::get_attribute<SubdriveSpec>(const DriveState* state, uint16_t key) {
  ConstArray<unsigned char> value = get_attribute(state, key);
  if (value.size < SubdriveSpec::FIXED_SIZE) return nullptr;
  // The validator checks alignment from the start of its buffer, here the
  // value itself; reading the record in place needs the value aligned.
  if (reinterpret_cast<uintptr_t>(value.data) % alignof(SubdriveSpec) != 0) return nullptr;
  const auto* spec = reinterpret_cast<const SubdriveSpec*>(value.data);
  return SubdriveSpec::is_valid(spec, value) ? spec : nullptr;
}

bool SubdriveSpec::is_valid(const SubdriveSpec* spec, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed_aligned(buffer, spec)) return false;
  if (!check_bounds_dynamic(buffer, spec)) return false;
  if (spec->entries.size == 0) return true;
  if (spec->entries.data.is_null()) return false;
  if (!check_bounds_array_aligned(buffer, spec->entries)) return false;
  for (const Entry& entry : spec->entries) {
    if (entry.path.is_null()) return false;
    if (!Path::is_valid(entry.path.get(), buffer)) return false;
  }
  return true;
}

SubdriveSpec* SubdriveSpec::build(Allocator* allocator, ConstArray<const Path*> paths, unsigned char flags) {
  DynamicArray<const Path*> kept(allocator);
  kept.append(paths);
  std::sort(kept.begin(), kept.end(), Path::Compare());
  uint64_t count = 0;
  for (uint64_t i = 0; i < kept.size; ++i) {
    if (count > 0) {
      const Path* q = kept[count - 1];
      if (covers(q, kept[i]) || Path::equal(q, kept[i])) continue;
    }
    kept[count++] = kept[i];
  }

  auto* spec = static_cast<SubdriveSpec*>(allocator->alloc(FIXED_SIZE));
  std::memset(spec, 0, FIXED_SIZE);
  spec->size = FIXED_SIZE;
  if (count == 0) return spec;

  Array<Entry> entries = alloc_array_into<Entry>(allocator, &spec, count, ENTRY_ALIGNMENT);
  std::memset(entries.data, 0, count * sizeof(Entry));
  spec->entries.set(ConstArray<Entry>(count, entry_table(spec)));
  for (uint64_t i = 0; i < count; ++i) {
    // Each append may move the record: the entry is found again afterwards.
    void* copy = copy_into(allocator, &spec, kept[i], Path::size_of(kept[i]), PATH_ALIGNMENT);
    Entry& entry = entry_table(spec)[i];
    entry.flags = flags;
    entry.path.set(static_cast<const Path*>(copy));
  }
  return spec;
}

bool SubdriveSpec::read_from_jwt(Allocator* allocator, const JWT* jwt, SubdriveSpec** out) {
  ConstArray<char> claim;
  if (!JWT::Payload::find(jwt, str(PATHS_CLAIM), &claim)) {
    *out = nullptr;
    return true;
  }
  nlohmann::json value = nlohmann::json::parse(to_string_view(claim), nullptr, false);
  if (value.is_discarded() || !value.is_array()) return false;

  AllocatorFixed<4096> scratch;
  DynamicArray<const Path*> paths(&scratch);
  DynamicArray<ConstArray<char>> components(&scratch);
  for (const nlohmann::json& element : value) {
    if (!element.is_string()) return false;
    const std::string& text = element.get_ref<const std::string&>();
    components.clear();
    split_components(str(text), &components);
    if (components.empty()) {
      *out = nullptr;
      return true;
    }
    // Built in scratch, then copied whole (a path is relocatable), so only
    // the finished path lands in the caller's allocator.
    PathBuilder builder(&scratch);
    for (ConstArray<char> component : components) builder.append(component);
    const Path* built = builder.finish();
    void* copy = allocator->alloc(Path::size_of(built));
    std::memcpy(copy, built, Path::size_of(built));
    paths.push_back(static_cast<const Path*>(copy));
  }
  *out = build(allocator, paths, FLAG_SUBTREE);
  return true;
}
