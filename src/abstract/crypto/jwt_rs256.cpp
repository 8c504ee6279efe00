#include "abstract/crypto/jwt_rs256.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

extern const bool JWT_RS256_REGISTERED = JWT::define_verify_context<RS256VerifyContext>(JWT::RS256) &&
                                         JWT::define_sign_context<RS256SignContext>(JWT::RS256);

namespace {

constexpr char PKCS1_PUBLIC_BEGIN[] = "-----BEGIN RSA PUBLIC KEY-----";
constexpr char SPKI_PUBLIC_BEGIN[] = "-----BEGIN PUBLIC KEY-----";
constexpr char PKCS1_PRIVATE_BEGIN[] = "-----BEGIN RSA PRIVATE KEY-----";

bool starts_with(ConstArray<char> text, const char* prefix) {
  uint64_t length = std::strlen(prefix);
  return text.size >= length && std::memcmp(text.data, prefix, length) == 0;
}

// Refuses encrypted keys instead of letting OpenSSL prompt on a terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// A PKCS#1 block through an OpenSSL decoder; JWT_LIBRARY_FAILURE without a
// decoder, JWT_UNUSABLE_KEY when nothing decodes.
int decode_pkcs1(BIO* bio, int selection, EVP_PKEY** key) {
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(key, "PEM", "type-specific", "RSA", selection,
                                                            nullptr, nullptr);
  if (!decoder) return JWT_LIBRARY_FAILURE;
  OSSL_DECODER_CTX_set_pem_password_cb(decoder, no_passphrase, nullptr);
  int decoded = OSSL_DECODER_from_bio(decoder, bio);
  OSSL_DECODER_CTX_free(decoder);
  if (decoded != 1 || *key == nullptr) return JWT_UNUSABLE_KEY;
  return JWT_OK;
}

bool is_rsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Reads the key and, on success, makes the digest context. OpenSSL's error
// queue is cleared so that a refused key leaves nothing for unrelated code.
template <typename ReadKey>
int load_key(ConstArray<char> key_text, EVP_PKEY** key, EVP_MD_CTX** digest, ReadKey read_key) {
  EVP_PKEY_free(*key);
  *key = nullptr;
  EVP_MD_CTX_free(*digest);
  *digest = nullptr;
  BIO* bio = BIO_new_mem_buf(key_text.data, static_cast<int>(key_text.size));
  if (!bio) return JWT_UNUSABLE_KEY;
  int result = read_key(bio, key);
  BIO_free(bio);
  if (result == JWT_OK) {
    *digest = EVP_MD_CTX_new();
    if (!*digest) result = JWT_LIBRARY_FAILURE;
  }
  if (result != JWT_OK) {
    EVP_PKEY_free(*key);
    *key = nullptr;
  }
  ERR_clear_error();
  return result;
}

}  // namespace

RS256VerifyContext::~RS256VerifyContext() {
  EVP_MD_CTX_free(digest_);
  EVP_PKEY_free(key_);
}

int RS256VerifyContext::init(ConstArray<char> key_text) {
  return load_key(key_text, &key_, &digest_, [key_text](BIO* bio, EVP_PKEY** key) {
    if (starts_with(key_text, PKCS1_PUBLIC_BEGIN)) return decode_pkcs1(bio, EVP_PKEY_PUBLIC_KEY, key);
    if (!starts_with(key_text, SPKI_PUBLIC_BEGIN)) return JWT_UNUSABLE_KEY;
    *key = PEM_read_bio_PUBKEY(bio, nullptr, no_passphrase, nullptr);
    if (!*key) return JWT_LIBRARY_FAILURE;
    return is_rsa(*key) ? JWT_OK : JWT_UNUSABLE_KEY;
  });
}

int RS256VerifyContext::verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) {
  EVP_MD_CTX_reset(digest_);
  if (EVP_DigestVerifyInit(digest_, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestVerifyUpdate(digest_, signing_input.data, signing_input.size) != 1) {
    ERR_clear_error();
    return JWT_LIBRARY_FAILURE;
  }
  int verified = EVP_DigestVerifyFinal(digest_, signature.data, signature.size);
  ERR_clear_error();
  return verified == 1 ? JWT_OK : JWT_MISMATCH;
}

RS256SignContext::~RS256SignContext() {
  EVP_MD_CTX_free(digest_);
  EVP_PKEY_free(key_);
}

int RS256SignContext::init(ConstArray<char> key_text) {
  return load_key(key_text, &key_, &digest_, [key_text](BIO* bio, EVP_PKEY** key) {
    if (starts_with(key_text, PKCS1_PRIVATE_BEGIN)) {
      int result = decode_pkcs1(bio, EVP_PKEY_KEYPAIR, key);
      if (result != JWT_OK) return result;
    } else {
      *key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
      if (!*key) return JWT_LIBRARY_FAILURE;
    }
    // Another key type would sign, but not as RS256.
    return is_rsa(*key) ? JWT_OK : JWT_UNUSABLE_KEY;
  });
}

int RS256SignContext::sign(Allocator* allocator, ConstArray<char> signing_input,
                           ConstArray<unsigned char>* signature) {
  EVP_MD_CTX_reset(digest_);
  size_t length = 0;
  if (EVP_DigestSignInit(digest_, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSignUpdate(digest_, signing_input.data, signing_input.size) != 1 ||
      EVP_DigestSignFinal(digest_, nullptr, &length) != 1) {
    ERR_clear_error();
    return JWT_LIBRARY_FAILURE;
  }
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(length));
  if (EVP_DigestSignFinal(digest_, bytes, &length) != 1) {
    ERR_clear_error();
    return JWT_MISMATCH;
  }
  *signature = {length, bytes};
  return JWT_OK;
}
