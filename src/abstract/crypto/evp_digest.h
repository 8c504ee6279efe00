// The shared plumbing of the SHA256 and MD5 wrappers: one fetched OpenSSL
// digest per algorithm and the context calls. A failure of these calls
// means the crypto library is unusable (out of memory or a missing
// provider), which the program cannot continue from, so it is an assertion.
//
// Thread safety: the fetched digests are made once, thread-safely; a context
// belongs to one thread at a time.
#pragma once

#include <cstddef>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace evp_digest {

const EVP_MD* sha256();
const EVP_MD* md5();

// Makes *context on first use and starts a digest of md in it.
void start(EVP_MD_CTX** context, const EVP_MD* md);
void feed(EVP_MD_CTX* context, const void* bytes, size_t length);
// Writes the digest (its size is the algorithm's) to out.
void finish(EVP_MD_CTX* context, unsigned char* out);
void release(EVP_MD_CTX* context);

}  // namespace evp_digest
