/*
 * Signs and verifies tokens through one shared digest step: both contexts hash the signing input
 * to 32 bytes and hand only that hash to libsecp256k1. A context needs its key from init, with
 * JWT_OK returned, before it can verify or sign. Calling init again replaces both the library
 * context and the key.
 */
#include "abstract/crypto/jwt_vemrafs.h"

#include <openssl/crypto.h>
#include <secp256k1_schnorrsig.h>

#include "abstract/crypto/sha256.h"

// The && registers the signing side only after registering the verifying side has returned true.
extern const bool JWT_VEMRAFS_REGISTERED = JWT::define_verify_context<VemraFSVerifyContext>(JWT::VEMRAFS) &&
                                           JWT::define_sign_context<VemraFSSignContext>(JWT::VEMRAFS);

namespace {

constexpr uint64_t COMPACT_SIGNATURE_SIZE = 64;

Hash message_of(ConstArray<char> signing_input) {
  SHA256 sha;
  Hash message;
  SHA256::init(&sha);
  SHA256::update(&sha, signing_input.data, signing_input.size);
  SHA256::finalize(&sha, &message);
  return message;
}

// Leaves the pointer null, so init can run on a fresh or a used context and the destructor can
// follow a failed init.
void destroy_library(secp256k1_context** library) {
  if (*library) secp256k1_context_destroy(*library);
  *library = nullptr;
}

}  // namespace

VemraFSVerifyContext::~VemraFSVerifyContext() {
  destroy_library(&library_);
  OPENSSL_cleanse(&public_key_, sizeof(public_key_));
}

int VemraFSVerifyContext::init(const Hash& public_key) {
  destroy_library(&library_);
  library_ = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  if (!secp256k1_xonly_pubkey_parse(library_, &public_key_, public_key.bytes)) {
    destroy_library(&library_);
    return JWT_UNUSABLE_KEY;
  }
  return JWT_OK;
}

int VemraFSVerifyContext::verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) {
  // The library call takes no signature length and reads 64 bytes, so the size has to be checked
  // first.
  if (signature.size != COMPACT_SIGNATURE_SIZE) return JWT_MISMATCH;
  Hash message = message_of(signing_input);
  int valid = secp256k1_schnorrsig_verify(library_, signature.data, message.bytes, Hash::SIZE, &public_key_);
  return valid ? JWT_OK : JWT_MISMATCH;
}

VemraFSSignContext::~VemraFSSignContext() {
  destroy_library(&library_);
  OPENSSL_cleanse(&key_pair_, sizeof(key_pair_));
}

int VemraFSSignContext::init(const Hash& secret_key) {
  destroy_library(&library_);
  library_ = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  if (!secp256k1_keypair_create(library_, &key_pair_, secret_key.bytes)) return JWT_LIBRARY_FAILURE;
  return JWT_OK;
}

int VemraFSSignContext::sign(Allocator* allocator, ConstArray<char> signing_input,
                             ConstArray<unsigned char>* signature) {
  Hash message = message_of(signing_input);
  // The signature lives in the caller's allocator, and the output is set only once signing has
  // succeeded.
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(COMPACT_SIGNATURE_SIZE));
  if (!secp256k1_schnorrsig_sign32(library_, bytes, message.bytes, &key_pair_, nullptr)) {
    return JWT_LIBRARY_FAILURE;
  }
  *signature = {COMPACT_SIGNATURE_SIZE, bytes};
  return JWT_OK;
}
