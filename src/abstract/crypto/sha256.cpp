/*
 * Binds the streaming calls to the evp_digest helpers with SHA-256 as the algorithm; update and
 * finalize work on the context that init set up.
 */
#include "abstract/crypto/sha256.h"

#include "abstract/crypto/evp_digest.h"

SHA256::~SHA256() { evp_digest::release(context); }

void SHA256::init(SHA256* state) { evp_digest::start(&state->context, evp_digest::sha256()); }

void SHA256::update(SHA256* state, const void* bytes, size_t length) {
  evp_digest::feed(state->context, bytes, length);
}

void SHA256::finalize(SHA256* state, Hash* out) { evp_digest::finish(state->context, out->bytes); }
