// The machine key and the machine id, derived at run time and never stored.
//
// The database keeps a random machine seed; the key is SHA-256 of the
// machine fingerprint (common/os/machine.h) followed by the seed, so a
// database copied to another computer no longer yields the same key. The
// key encrypts the token store's values (abstract/types/secret.h) and is the
// secp256k1 secret key whose x-only public key (BIP-340) is the machine id,
// the 32 bytes that name this machine in drafts, uuids and the protocol.
//
// Thread safety: reentrant. The secp256k1 context is made once, on first
// use, under the thread-safe initialisation of a function-local static.
#pragma once

#include "abstract/base/array.h"
#include "abstract/types/hash.h"

// SHA-256 over the 32 fingerprint bytes, then the seed bytes.
Hash compute_machine_key(ConstArray<unsigned char> seed, const Hash& fingerprint);

// The serialised x-only public key of key taken as a secp256k1 secret key.
// REQUIRES: key is a valid secret key (non-zero, below the group order;
// assertion), which a SHA-256 output is in practice.
Hash compute_machine_id(const Hash& key);
Hash compute_machine_id(ConstArray<unsigned char> seed, const Hash& fingerprint);
