#include "abstract/crypto/evp_digest.h"

#include <openssl/evp.h>

#include "abstract/base/assert.h"

namespace evp_digest {

namespace {
// Fetching once avoids the implicit algorithm lookup that every init with
// EVP_sha256() would otherwise make. The digests live until the process
// ends.
const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  VEMRAFS_ASSERT_MSG(md != nullptr, "EVP_MD_fetch failed");
  return md;
}
}  // namespace

const EVP_MD* sha256() {
  static const EVP_MD* md = fetch("SHA256");
  return md;
}

const EVP_MD* md5() {
  static const EVP_MD* md = fetch("MD5");
  return md;
}

void start(EVP_MD_CTX** context, const EVP_MD* md) {
  if (*context == nullptr) {
    *context = EVP_MD_CTX_new();
    VEMRAFS_ASSERT_MSG(*context != nullptr, "EVP_MD_CTX_new failed");
  }
  int ok = EVP_DigestInit_ex2(*context, md, nullptr);
  VEMRAFS_ASSERT_MSG(ok == 1, "EVP_DigestInit_ex2 failed");
}

void feed(EVP_MD_CTX* context, const void* bytes, size_t length) {
  int ok = EVP_DigestUpdate(context, bytes, length);
  VEMRAFS_ASSERT_MSG(ok == 1, "EVP_DigestUpdate failed");
}

void finish(EVP_MD_CTX* context, unsigned char* out) {
  int ok = EVP_DigestFinal_ex(context, out, nullptr);
  VEMRAFS_ASSERT_MSG(ok == 1, "EVP_DigestFinal_ex failed");
}

void release(EVP_MD_CTX* context) { EVP_MD_CTX_free(context); }

}  // namespace evp_digest
