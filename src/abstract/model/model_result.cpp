/*
 * Turns a ModelResult into its printable name by using the numeric value as an index into a
 * constant table.
 */
#include "abstract/model/model_result.h"

namespace {
// Position is meaning here: CONFLICT is 27 and so must stand at index 27, counted from 0.
const char* const NAMES[] = {
    "SUCCESS",           "INODE_NOT_FOUND",       "OBJECT_NOT_FOUND",     "OBJECT_NOT_A_TREE",
    "XATTR_NOT_FOUND",   "ENTRY_NOT_FOUND",       "BLOB_NOT_FOUND",       "LOCAL_HEAD_NOT_FOUND",
    "MISSING_ROOTS",     "NEXT_INO_FAILED",       "PUT_INODE_FAILED",     "PUT_OBJECT_FAILED",
    "PUT_OBJECT_REF_FAILED", "PUT_BLOB_FAILED",   "PUT_BLOB_REF_FAILED",  "PUT_INO_REF_FAILED",
    "PUT_LOCAL_HEAD_FAILED", "DEL_OBJECT_FAILED", "DEL_OBJECT_REF_FAILED", "DEL_BLOB_REF_FAILED",
    "DEL_INO_REF_FAILED", "TOO_LARGE",            "TREE_NOT_EMPTY",       "ENTRY_EXISTS",
    "NAME_TOO_LONG",     "INVALID_DATA",          "INVALID_PATCH",        "CONFLICT",
    "READONLY",
};
constexpr uint32_t NAME_COUNT = sizeof(NAMES) / sizeof(NAMES[0]);
// Catches an added or dropped name, but not two names in swapped order.
static_assert(NAME_COUNT == 29);
}  // namespace

const char* model_result_to_string(ModelResult result) {
  // Unsigned, so negative values fall out of range too.
  uint32_t index = static_cast<uint32_t>(result);
  return index < NAME_COUNT ? NAMES[index] : "UNKNOWN";
}
