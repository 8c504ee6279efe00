// HMAC-SHA-256 (RFC 2104 with a 64-byte block).
//
// Note the argument order: the message comes first, the key second.
//
// Thread safety: a pure function.
#pragma once

#include "abstract/types/hash.h"

Hash hmac_sha256(ConstArray<unsigned char> message, ConstArray<unsigned char> key);
