#include "abstract/crypto/jwt_rs256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/scratch_directory.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

ConstArray<unsigned char> jwt_rs256_bytes_of(const std::string& bytes) {
  return {bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data())};
}

// Keys made once by the openssl tool: an RSA key in PKCS#1 and PKCS#8
// private forms and PKCS#1 and SubjectPublicKeyInfo public forms, and an EC
// key pair.
class RS256 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new ScratchDirectory();
    const ScratchDirectory& d = *directory_;
    usable_ = run("openssl genrsa -traditional -out " + d.file("rsa.pem") + " 2048") == 0 &&
              run("openssl pkcs8 -topk8 -nocrypt -in " + d.file("rsa.pem") + " -out " + d.file("rsa8.pem")) == 0 &&
              run("openssl rsa -in " + d.file("rsa.pem") + " -pubout -out " + d.file("spki.pem")) == 0 &&
              run("openssl rsa -in " + d.file("rsa.pem") + " -RSAPublicKey_out -out " + d.file("pkcs1.pem")) == 0 &&
              run("openssl ecparam -name prime256v1 -genkey -noout -out " + d.file("ec.pem")) == 0 &&
              run("openssl ec -in " + d.file("ec.pem") + " -pubout -out " + d.file("ecpub.pem")) == 0;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    if (!usable_) GTEST_SKIP() << "the openssl tool could not make test keys";
  }

  static std::string key(const char* name) { return read_file(directory_->file(name)); }
  static std::string file(const char* name) { return directory_->file(name); }

  static ScratchDirectory* directory_;
  static bool usable_;
};
ScratchDirectory* RS256::directory_ = nullptr;
bool RS256::usable_ = false;

TEST_F(RS256, VerifiesOpensslSignaturesWithBothPublicKeyForms) {
  const std::string input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
  write_file(file("message"), input);
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + file("rsa.pem") + " -out " + file("signature") + " " +
                file("message")),
            0);
  std::string signature = read_file(file("signature"));
  ASSERT_EQ(signature.size(), 256u);

  for (const char* public_key : {"pkcs1.pem", "spki.pem"}) {
    std::string pem = key(public_key);
    RS256VerifyContext context;
    ASSERT_EQ(context.init(str(pem)), JWT_OK) << public_key;
    EXPECT_EQ(context.verify(str(input), jwt_rs256_bytes_of(signature)), JWT_OK) << public_key;
    EXPECT_EQ(context.verify(str(input), jwt_rs256_bytes_of(signature)), JWT_OK) << "the context is reusable";
    std::string flipped = signature;
    flipped[100] ^= 0x01;
    EXPECT_EQ(context.verify(str(input), jwt_rs256_bytes_of(flipped)), JWT_MISMATCH) << public_key;
    EXPECT_EQ(context.verify(str(input + "x"), jwt_rs256_bytes_of(signature)), JWT_MISMATCH) << public_key;
  }
}

TEST_F(RS256, SignsWhatOpensslVerifiesWithBothPrivateKeyForms) {
  const std::string input = "header.payload";
  write_file(file("message"), input);
  for (const char* private_key : {"rsa.pem", "rsa8.pem"}) {
    std::string pem = key(private_key);
    RS256SignContext context;
    ASSERT_EQ(context.init(str(pem)), JWT_OK) << private_key;
    AllocatorFixed<1024> allocator;
    ConstArray<unsigned char> signature;
    ASSERT_EQ(context.sign(&allocator, str(input), &signature), JWT_OK);
    write_file(file("signature"), std::string(reinterpret_cast<const char*>(signature.data), signature.size));
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + file("spki.pem") + " -signature " + file("signature") + " " +
                  file("message")),
              0)
        << private_key;
  }
}

TEST_F(RS256, BuiltTokenVerifiesThroughTheRegistry) {
  AllocatorFixed<2048> allocator;
  JWTBuilder builder(&allocator);
  builder.alg = JWT::RS256;
  builder.claims.push_back({str("user"), str("ana@example.com")});
  ConstArray<char> text;
  std::string private_pem = key("rsa.pem");
  ASSERT_EQ(builder.finish(str(private_pem), &text), JWT_OK);
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, text, &jwt));
  std::string public_pem = key("spki.pem");
  EXPECT_EQ(JWT::verify(&jwt, str(public_pem)), JWT_OK);
  std::string other_public = key("pkcs1.pem");
  other_public[40] = other_public[40] == 'A' ? 'B' : 'A';
  EXPECT_NE(JWT::verify(&jwt, str(other_public)), JWT_OK);
}

TEST_F(RS256, RefusesUnusableKeys) {
  struct Case {
    std::string pem;
    int verify_init;
    const char* why;
  };
  std::string spki = key("spki.pem");
  std::string damaged_spki = spki.substr(0, 27) + "!!!!" + spki.substr(31);
  const Case cases[] = {
      {key("ecpub.pem"), JWT_UNUSABLE_KEY, "an EC public key"},
      {"not a key at all", JWT_UNUSABLE_KEY, "not PEM"},
      {"", JWT_UNUSABLE_KEY, "empty"},
      {key("rsa.pem"), JWT_UNUSABLE_KEY, "a private key where a public one belongs"},
      {"-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", JWT_UNUSABLE_KEY,
       "a PKCS#1 block that does not decode"},
      {damaged_spki, JWT_LIBRARY_FAILURE, "a SubjectPublicKeyInfo block OpenSSL reads no key from"},
  };
  for (const Case& c : cases) {
    RS256VerifyContext context;
    EXPECT_EQ(context.init(str(c.pem)), c.verify_init) << c.why;
  }
  RS256VerifyContext context;
  EXPECT_EQ(static_cast<JWTVerifyContext&>(context).init(HASH_NONE), JWT_UNUSABLE_KEY);

  std::string ec_private = key("ec.pem");
  RS256SignContext signer;
  EXPECT_EQ(signer.init(str(ec_private)), JWT_UNUSABLE_KEY) << "an EC key cannot sign RS256";
  EXPECT_EQ(signer.init(str("not a key")), JWT_LIBRARY_FAILURE);
  EXPECT_EQ(signer.init(str("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")),
            JWT_UNUSABLE_KEY);
}

}  // namespace
