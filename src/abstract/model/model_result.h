// ModelResult: the result of every content-model operation (0 = success).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>

enum class ModelResult : int32_t {
  SUCCESS = 0,
  INODE_NOT_FOUND = 1,
  OBJECT_NOT_FOUND = 2,
  OBJECT_NOT_A_TREE = 3,
  XATTR_NOT_FOUND = 4,
  ENTRY_NOT_FOUND = 5,
  BLOB_NOT_FOUND = 6,
  LOCAL_HEAD_NOT_FOUND = 7,
  MISSING_ROOTS = 8,
  NEXT_INO_FAILED = 9,
  PUT_INODE_FAILED = 10,
  PUT_OBJECT_FAILED = 11,
  PUT_OBJECT_REF_FAILED = 12,
  PUT_BLOB_FAILED = 13,
  PUT_BLOB_REF_FAILED = 14,
  PUT_INO_REF_FAILED = 15,
  PUT_LOCAL_HEAD_FAILED = 16,
  DEL_OBJECT_FAILED = 17,
  DEL_OBJECT_REF_FAILED = 18,
  DEL_BLOB_REF_FAILED = 19,
  DEL_INO_REF_FAILED = 20,
  TOO_LARGE = 21,
  TREE_NOT_EMPTY = 22,
  ENTRY_EXISTS = 23,
  NAME_TOO_LONG = 24,
  INVALID_DATA = 25,
  INVALID_PATCH = 26,
  CONFLICT = 27,
  READONLY = 28,
};

// The constant's name ("SUCCESS" ... "READONLY"); "UNKNOWN" for any other
// value, negative ones included.
const char* model_result_to_string(ModelResult result);
