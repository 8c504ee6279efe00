/*
 * Forwards each step to the shared evp_digest helpers; init passes the context's address, the
 * later steps the context itself.
 */
#include "abstract/crypto/md5.h"

#include "abstract/crypto/evp_digest.h"

MD5::~MD5() { evp_digest::release(context); }

void MD5::init(MD5* state) { evp_digest::start(&state->context, evp_digest::md5()); }

void MD5::update(MD5* state, const void* bytes, size_t length) { evp_digest::feed(state->context, bytes, length); }

void MD5::finalize(MD5* state, Hash16* out) { evp_digest::finish(state->context, out->bytes); }
