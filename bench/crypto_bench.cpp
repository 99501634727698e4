// Opening and decoding delivered payloads of variables, against the bare libsodium call.
//
// OpenAndParse is the whole DecryptSealedBoxJSON (base64, open, JSON into a variable set;
// the set's later wiping and freeing left out), DecryptSealedBox is base64 and open, and
// SealOpen is crypto_box_seal_open alone on the same box, into one buffer reused throughout
// (SealOpenGuarded into fresh sodium_malloc memory, SealOpenSecret into a SecretBytes made
// and dropped each time). Time should grow linearly with the payload, and OpenAndParse - SealOpen
// (base64 and JSON) stay within 4 x SealOpen.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/crypto/sealedbox.hpp"

namespace {

using tamrix::Error;
using tamrix::Result;
using tamrix::VariableSet;
using tamrix::crypto::Keypair;
using tamrix::crypto::Member;

struct Payload {
  std::vector<unsigned char> private_key;
  std::unique_ptr<Keypair> keypair;
  size_t plaintext_size = 0;
  std::vector<unsigned char> box;
  std::string box_base64;
  size_t variables = 0;
};

// A JSON object of variables like those a service delivers, encoded as the service encodes
// them: short upper-case names and token-like values of about a hundred characters.
std::string MakeVariables(size_t size, size_t& count) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::pair<std::string, std::string>> vars;
  size_t encoded = 0;  // the "{" and each member with the "," or "}" after it, less the "}"
  uint32_t seed = 1;
  while (encoded < size) {
    char name[32];
    std::snprintf(name, sizeof name, "VAR_%06zu", vars.size());
    std::string value;
    const size_t length = 80 + seed % 40;
    for (size_t i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      value += kChars[(seed >> 16) % 64];
    }
    encoded += std::strlen(name) + value.size() + 6;
    vars.emplace_back(name, std::move(value));
  }
  count = vars.size();
  std::vector<Member> members(vars.begin(), vars.end());
  return tamrix::crypto::EncodeVariableSetJSON(members);
}

const Payload& GetPayload(size_t size) {
  static std::map<size_t, Payload> cache;
  auto it = cache.find(size);
  if (it != cache.end()) return it->second;
  if (sodium_init() < 0) std::abort();
  Payload p;
  p.private_key.resize(32);
  randombytes_buf(p.private_key.data(), p.private_key.size());
  auto keypair = tamrix::crypto::GenerateKeypair([&](unsigned char* out, size_t n) {
    std::copy(p.private_key.begin(), p.private_key.begin() + static_cast<long>(n), out);
    return Error();
  });
  if (!keypair) std::abort();
  p.keypair = std::make_unique<Keypair>(std::move(keypair).value());
  const std::string plaintext = MakeVariables(size, p.variables);
  p.plaintext_size = plaintext.size();
  Result<std::string> sealed = tamrix::crypto::SealBase64(plaintext, p.keypair->PublicKey());
  if (!sealed) std::abort();
  p.box_base64 = std::move(sealed).value();
  // The bare open below takes the box's bytes.
  p.box.resize(plaintext.size() + crypto_box_SEALBYTES);
  size_t box_size = 0;
  if (sodium_base642bin(p.box.data(), p.box.size(), p.box_base64.data(), p.box_base64.size(),
                        nullptr, &box_size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      box_size != p.box.size()) {
    std::abort();
  }
  return cache.emplace(size, std::move(p)).first->second;
}

void Report(benchmark::State& state, const Payload& p) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plaintext_size));
  state.counters["variables"] = static_cast<double>(p.variables);
}

void BM_OpenAndParse(benchmark::State& state) {
  const Payload& p = GetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto vars = std::make_unique<VariableSet>();
    Error err = p.keypair->DecryptSealedBoxJSON(p.box_base64, *vars);
    if (err || vars->size() != p.variables) state.SkipWithError("open and parse failed");
    benchmark::DoNotOptimize(*vars);
    // Wiping and freeing the set is the caller's business, later.
    state.PauseTiming();
    vars.reset();
    state.ResumeTiming();
  }
  Report(state, p);
}

void BM_DecryptSealedBox(benchmark::State& state) {
  const Payload& p = GetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto plaintext = p.keypair->DecryptSealedBox(p.box_base64);
    if (!plaintext) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plaintext);
  }
  Report(state, p);
}

void BM_SealOpen(benchmark::State& state) {
  const Payload& p = GetPayload(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(p.plaintext_size);
  for (auto _ : state) {
    if (crypto_box_seal_open(out.data(), p.box.data(), p.box.size(), p.keypair->PublicKey().data(),
                             p.private_key.data()) != 0) {
      state.SkipWithError("crypto_box_seal_open failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Report(state, p);
}

// The same call into fresh guarded memory (sodium_malloc): what guard pages and locked fresh
// pages cost on every open.
void BM_SealOpenGuarded(benchmark::State& state) {
  const Payload& p = GetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto* out = static_cast<unsigned char*>(sodium_malloc(p.plaintext_size));
    if (out == nullptr ||
        crypto_box_seal_open(out, p.box.data(), p.box.size(), p.keypair->PublicKey().data(),
                             p.private_key.data()) != 0) {
      state.SkipWithError("crypto_box_seal_open failed");
    }
    benchmark::DoNotOptimize(out);
    sodium_free(out);
  }
  Report(state, p);
}

// The same call into a SecretBytes, allocated and dropped (zeroed) each time, as
// DecryptSealedBox does.
void BM_SealOpenSecret(benchmark::State& state) {
  const Payload& p = GetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    tamrix::crypto::SecretBytes out(p.plaintext_size);
    if (crypto_box_seal_open(out.data(), p.box.data(), p.box.size(), p.keypair->PublicKey().data(),
                             p.private_key.data()) != 0) {
      state.SkipWithError("crypto_box_seal_open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, p);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OpenAndParse)->Apply(Sizes);
BENCHMARK(BM_DecryptSealedBox)->Apply(Sizes);
BENCHMARK(BM_SealOpen)->Apply(Sizes);
BENCHMARK(BM_SealOpenGuarded)->Apply(Sizes);
BENCHMARK(BM_SealOpenSecret)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
