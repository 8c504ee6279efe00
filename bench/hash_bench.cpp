// Digest throughput over one 8 MiB buffer (the size of a blob chunk):
// SHA-256 and MD5 through the project's streaming wrappers, next to
// OpenSSL's own one-shot digest of the same buffer on the same machine.
// The wrappers should cost nothing measurable on top of the library.
//
// Tree hashes (a folder's entries hash, blob chunk trees) are made of
// SHA-256 joins of two 32-byte child hashes; their figure is joins per
// second, one at a time and in batches, next to OpenSSL's one-shot digest
// of the same 64-byte messages.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/crypto/md5.h"
#include "abstract/crypto/sha256.h"
#include "abstract/crypto/sha256_short.h"
#include "abstract/types/object.h"
#include "bench_support.h"

namespace {

constexpr size_t CHUNK_SIZE = 8 << 20;

const std::vector<uint8_t>& chunk() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(CHUNK_SIZE);
    uint32_t state = 2463534242u;
    for (uint8_t& b : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      b = static_cast<uint8_t>(state);
    }
    return bytes;
  }();
  return data;
}

void BM_Sha256Project(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  // "struct": OpenSSL's one-shot function of the same name is in scope.
  struct SHA256 sha;
  Hash out;
  for (auto _ : state) {
    SHA256::init(&sha);
    SHA256::update(&sha, data.data(), data.size());
    SHA256::finalize(&sha, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK_SIZE);
}

void BM_Sha256OpenSSLOneShot(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK_SIZE);
}

void BM_Md5Project(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  MD5 md5;
  Hash16 out;
  for (auto _ : state) {
    MD5::init(&md5);
    MD5::update(&md5, data.data(), data.size());
    MD5::finalize(&md5, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK_SIZE);
}

void BM_Md5OpenSSLOneShot(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  unsigned char out[16];
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, nullptr, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * CHUNK_SIZE);
}

// Messages per iteration of the join benchmarks: a few folders' worth of
// one tree level, small enough to stay in the first-level cache.
constexpr size_t JOIN_MESSAGES = 1024;

void BM_Sha256Join64(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  std::vector<uint8_t> digests(JOIN_MESSAGES * 32);
  for (auto _ : state) {
    for (size_t i = 0; i < JOIN_MESSAGES; ++i) sha256_join64(data.data() + 64 * i, digests.data() + 32 * i);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * JOIN_MESSAGES);
}

void BM_Sha256JoinMany(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  std::vector<uint8_t> digests(JOIN_MESSAGES * 32);
  for (auto _ : state) {
    sha256_join_many(data.data(), digests.data(), JOIN_MESSAGES);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * JOIN_MESSAGES);
}

void BM_Sha256OpenSSLOneShot64(benchmark::State& state) {
  const std::vector<uint8_t>& data = chunk();
  std::vector<uint8_t> digests(JOIN_MESSAGES * 32);
  for (auto _ : state) {
    for (size_t i = 0; i < JOIN_MESSAGES; ++i) ::SHA256(data.data() + 64 * i, 64, digests.data() + 32 * i);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * JOIN_MESSAGES);
}

// A folder's entries hash, the bulk of its object id: 100 entries (the
// synthetic drive's folders) and 5,000.
void BM_EntriesHash(benchmark::State& state) {
  const int count = int(state.range(0));
  std::vector<std::string> names;
  std::vector<ObjectBuilder::EntryInput> entries;
  for (int i = 0; i < count; ++i) names.push_back("file-" + std::to_string(i) + ".dat");
  for (int i = 0; i < count; ++i) {
    ObjectIdV1 id{};
    for (size_t b = 0; b < ObjectIdV1::SIZE; ++b) id.bytes[b] = uint8_t(i * 7 + b);
    entries.push_back({str(names[i]), id});
  }
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, false);
  builder.set_directory_entries({entries.size(), entries.data()});
  const auto* tree = static_cast<const ObjectTree*>(builder.finish());
  for (auto _ : state) benchmark::DoNotOptimize(ObjectTree::compute_entries_hash(tree));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_Sha256Project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OpenSSLOneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Project)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5OpenSSLOneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Join64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256JoinMany)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256OpenSSLOneShot64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntriesHash)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The wrappers may cost at most 5% of the library's own speed.
constexpr double HASH_MIN_RATIO = 0.95;

VEMRAFS_BENCH_SIZE("digest buffer", [] { return bench_format_bytes(CHUNK_SIZE); });
VEMRAFS_BENCH_SIZE("joins per batch", [] { return std::to_string(JOIN_MESSAGES); });
VEMRAFS_BENCH_TARGET({.label = "SHA-256, 8 MiB buffer vs OpenSSL",
                      .candidate = "BM_Sha256Project",
                      .baseline = "BM_Sha256OpenSSLOneShot",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = HASH_MIN_RATIO});
VEMRAFS_BENCH_TARGET({.label = "MD5, 8 MiB buffer vs OpenSSL",
                      .candidate = "BM_Md5Project",
                      .baseline = "BM_Md5OpenSSLOneShot",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = HASH_MIN_RATIO});
// Joins have no target of their own: they are the floor under a folder's
// id, which the patch_apply figures judge.
VEMRAFS_BENCH_TARGET({.label = "64-byte join, one at a time vs OpenSSL one-shot",
                      .candidate = "BM_Sha256Join64",
                      .baseline = "BM_Sha256OpenSSLOneShot64",
                      .figure = BenchFigure::ITEMS_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "64-byte join, batches vs OpenSSL one-shot",
                      .candidate = "BM_Sha256JoinMany",
                      .baseline = "BM_Sha256OpenSSLOneShot64",
                      .figure = BenchFigure::ITEMS_PER_SECOND});

}  // namespace

VEMRAFS_BENCH_MAIN()
