// The MD5 of a test's bytes, as chunk ids are computed: for tests that
// build the chunk ids of content they wrote, apart from the code under test.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "abstract/crypto/md5.h"
#include "abstract/types/hash.h"

inline Hash16 md5_of(const std::string& bytes) {
  MD5 md5;
  MD5::init(&md5);
  MD5::update(&md5, bytes.data(), bytes.size());
  Hash16 id;
  MD5::finalize(&md5, &id);
  return id;
}
