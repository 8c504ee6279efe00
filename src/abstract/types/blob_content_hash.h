// The content hash of a blob, built from its chunk ids: the JHash tree into
// which the SHA-256 of each chunk's 16-byte MD5 goes as a leaf of level 0,
// in chunk order. A blob's committed id names its content by this hash,
// whoever computes it (a finished draft, a tree copied in from disk).
//
// Thread safety: the JHash is the caller's value.
#pragma once

#include "abstract/crypto/jhash.h"
#include "abstract/types/hash.h"

// Adds the next chunk of a blob's content to its content hash.
void blob_content_hash_insert_chunk(JHash* content_hash, const Hash16& chunk_id);
