// Keccak sponge functions against OpenSSL's one-shot EVP digests, over random
// input and output lengths that straddle the rate boundaries, plus the
// incremental and four-way interfaces against the one-shot ones.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/pq_cpu.hpp"
#include "testing/vectors.hpp"

namespace orvim::crypto {
namespace {

Bytes openssl_digest(const EVP_MD* md, ByteSpan in, std::size_t out_len, bool xof) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(Keccak, KnownAnswersForEmptyInput) {
  const auto empty = sha3_256({});
  EXPECT_EQ(Bytes(empty.begin(), empty.end()),
            testing::unhex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
  Bytes out(32);
  shake128({}, out);
  EXPECT_EQ(out, testing::unhex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
}

TEST(Keccak, MatchesOpenSslForRandomLengths) {
  std::mt19937_64 rng(7);
  int checked = 0;
  // Lengths around every rate (72, 136, 168) and its multiples, plus random ones.
  std::vector<std::size_t> lengths = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 504, 1000};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 2000);
  for (std::size_t len : lengths) {
    const Bytes in = random_bytes(rng, len);
    const auto a = sha3_256(in);
    EXPECT_EQ(Bytes(a.begin(), a.end()), openssl_digest(EVP_sha3_256(), in, 32, false)) << len;
    const auto b = sha3_512(in);
    EXPECT_EQ(Bytes(b.begin(), b.end()), openssl_digest(EVP_sha3_512(), in, 64, false)) << len;
    const std::size_t out_len = rng() % 700;
    Bytes s128(out_len), s256(out_len);
    shake128(in, s128);
    shake256(in, s256);
    EXPECT_EQ(s128, openssl_digest(EVP_shake128(), in, out_len, true)) << len << " " << out_len;
    EXPECT_EQ(s256, openssl_digest(EVP_shake256(), in, out_len, true)) << len << " " << out_len;
    checked += 4;
  }
  std::printf("[keccak] %d digests cross-checked with OpenSSL\n", checked);
}

TEST(Keccak, IncrementalAbsorbAndSqueezeMatchOneShot) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 50; ++round) {
    const Bytes in = random_bytes(rng, rng() % 800);
    const std::size_t out_len = rng() % 900;
    Bytes expected(out_len);
    shake256(in, expected);
    Shake256 h;
    std::size_t off = 0;
    while (off < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - off, rng() % 200);
      h.absorb(ByteSpan(in).subspan(off, n));
      off += n;
    }
    Bytes got(out_len);
    off = 0;
    while (off < out_len) {
      const std::size_t n = std::min<std::size_t>(out_len - off, 1 + rng() % 300);
      h.squeeze(std::span<std::uint8_t>(got).subspan(off, n));
      off += n;
    }
    EXPECT_EQ(got, expected) << round;
  }
}

TEST(Keccak, FourWaySpongesMatchSingleOnEveryPath) {
  std::mt19937_64 rng(3);
  for (int path = 0; path < 3; ++path) {
    pq::force_portable(path == 0);
    pq::force_plain_avx2(path == 1);
    for (std::size_t len : {0, 34, 66, 135, 136, 300}) {
      for (std::size_t rate : {kShake128Rate, kShake256Rate}) {
        Bytes ins[4];
        const std::uint8_t* in_ptrs[4];
        Bytes outs[4];
        std::uint8_t* out_ptrs[4];
        for (int j = 0; j < 4; ++j) {
          ins[j] = random_bytes(rng, len);
          in_ptrs[j] = ins[j].data();
          outs[j].resize(3 * rate);
          out_ptrs[j] = outs[j].data();
        }
        KeccakX4 st;
        keccak_x4_absorb_once(st, rate, 0x1F, in_ptrs, len);
        keccak_x4_squeeze_blocks(st, rate, out_ptrs, 3);
        for (int j = 0; j < 4; ++j) {
          Bytes expected(3 * rate);
          if (rate == kShake128Rate) {
            shake128(ins[j], expected);
          } else {
            shake256(ins[j], expected);
          }
          EXPECT_EQ(outs[j], expected) << "path=" << path << " len=" << len << " rate=" << rate;
        }
      }
    }
  }
  pq::force_portable(false);
  pq::force_plain_avx2(false);
}

TEST(Keccak, FourWaySpongesWithMixedLengthsAndDomains) {
  // Same number of whole blocks, different tails and padding: SHA3-256 and
  // SHAKE256 side by side (rate 136 for both).
  std::mt19937_64 rng(5);
  const Bytes a = random_bytes(rng, 1184), b = random_bytes(rng, 1120), c = random_bytes(rng, 1090),
              d = random_bytes(rng, 1088);
  for (int path = 0; path < 3; ++path) {
    pq::force_portable(path == 0);
    pq::force_plain_avx2(path == 1);
    const std::uint8_t* in[4] = {a.data(), b.data(), c.data(), d.data()};
    const std::size_t lens[4] = {a.size(), b.size(), c.size(), d.size()};
    const std::uint8_t domains[4] = {0x06, 0x1F, 0x1F, 0x06};
    Bytes outs[4];
    std::uint8_t* out_ptrs[4];
    for (int j = 0; j < 4; ++j) {
      outs[j].resize(kShake256Rate);
      out_ptrs[j] = outs[j].data();
    }
    KeccakX4 st;
    keccak_x4_absorb_once(st, kShake256Rate, domains, in, lens);
    keccak_x4_squeeze_blocks(st, kShake256Rate, out_ptrs, 1);
    const auto ha = sha3_256(a), hd = sha3_256(d);
    Bytes sb(kShake256Rate), sc(kShake256Rate);
    shake256(b, sb);
    shake256(c, sc);
    EXPECT_EQ(Bytes(outs[0].begin(), outs[0].begin() + 32), Bytes(ha.begin(), ha.end())) << path;
    EXPECT_EQ(outs[1], sb) << path;
    EXPECT_EQ(outs[2], sc) << path;
    EXPECT_EQ(Bytes(outs[3].begin(), outs[3].begin() + 32), Bytes(hd.begin(), hd.end())) << path;
  }
  pq::force_portable(false);
  pq::force_plain_avx2(false);
}

// The lane engines (four lanes with whole jobs, and the planned one on four
// lanes or on eight where the CPU has AVX-512, jobs split across lanes) against one sponge at a
// time: mixed rates and domains, inputs of zero to several blocks, outputs
// of one to several blocks, job counts that fill the lanes unevenly, and
// more jobs than fit in one call (70 > 64), on every path (0 portable,
// 1 plain AVX2, 2 automatic).
TEST(Keccak, LaneJobsMatchSingleSponges) {
  struct Job {
    std::size_t rate;
    std::uint8_t domain;
    Bytes input;
    std::size_t want_blocks;
    Bytes got;
  };
  struct Sink {
    static bool take(void* ctx, const std::uint8_t* block) {
      auto* j = static_cast<Job*>(ctx);
      j->got.insert(j->got.end(), block, block + j->rate);
      return j->got.size() >= j->want_blocks * j->rate;
    }
  };
  struct Engine {
    const char* name;
    void (*run)(KeccakLaneJob*, int) noexcept;
  };
  const Engine engines[] = {
      {"x4", &keccak_x4_run_jobs},
      {"planned four", [](KeccakLaneJob* j, int n) noexcept { keccak_wide_run_jobs(j, n, KeccakLanes::four); }},
      {"planned widest", [](KeccakLaneJob* j, int n) noexcept { keccak_wide_run_jobs(j, n, KeccakLanes::widest); }}};
  std::mt19937_64 rng(7);
  for (int path = 0; path < 3; ++path) {
    pq::force_portable(path == 0);
    pq::force_plain_avx2(path == 1);
    for (const Engine& engine : engines) {
      for (int count : {3, 5, 9, 70}) {
        std::vector<Job> jobs;
        const std::size_t rates[3] = {kShake128Rate, kShake256Rate, kSha3_512Rate};
        for (int i = 0; i < count; ++i) {
          const std::size_t rate = rates[i % 3];
          jobs.push_back({rate, static_cast<std::uint8_t>(i % 2 ? 0x1F : 0x06), random_bytes(rng, (i * 37) % 700),
                          1 + static_cast<std::size_t>(i % 4), {}});
        }
        // The expected output lengths the engines plan with are off by one
        // block either way for some jobs, so that planned segments end
        // early or run on.
        std::vector<KeccakLaneJob> lane_jobs;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          const int expected = static_cast<int>(jobs[i].want_blocks) + static_cast<int>(i % 3) - 1;
          lane_jobs.push_back({jobs[i].rate, jobs[i].domain, jobs[i].input, &Sink::take, &jobs[i], expected});
        }
        engine.run(lane_jobs.data(), static_cast<int>(lane_jobs.size()));
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          KeccakSponge one(jobs[i].rate, jobs[i].domain);
          one.absorb(jobs[i].input);
          Bytes expected(jobs[i].want_blocks * jobs[i].rate);
          one.squeeze(expected);
          EXPECT_EQ(jobs[i].got, expected) << "path=" << path << " " << engine.name << " count=" << count << " job " << i;
        }
      }
    }
  }
  pq::force_portable(false);
  pq::force_plain_avx2(false);
}

// A job with `after` set reads an input that an earlier job's consume
// completes (μ = H(tr ‖ M) after tr = H(pk)): the engines must hold it back
// until that job is done, wherever the plan puts the two, and ignore an
// `after` that does not name an earlier job.
TEST(Keccak, LaneJobsWaitForTheJobTheyFollow) {
  struct Job {
    Bytes input;
    int after;
    std::vector<int> feeds;  // jobs whose input starts with this one's first 64 output bytes
    Bytes got;
  };
  struct Sink {
    std::vector<Job>* jobs;
    int index;
    static bool take(void* ctx, const std::uint8_t* block) {
      const auto* s = static_cast<Sink*>(ctx);
      Job& j = (*s->jobs)[s->index];
      j.got.assign(block, block + kShake256Rate);
      for (int f : j.feeds) std::memcpy((*s->jobs)[f].input.data(), block, 64);
      return true;
    }
  };
  struct Case {
    const char* name;
    int fillers;                               // five-block jobs after job 0
    std::vector<std::pair<int, int>> chained;  // (position, after): position -1 means last
  };
  const Case cases[] = {
      {"last, after a long hash", 30, {{-1, 0}}},
      {"right after the hash it follows", 30, {{1, 0}}},
      {"a chain of three", 6, {{1, 0}, {3, 1}, {-1, 3}}},
      {"after itself or a later job: ignored", 6, {{2, 2}, {3, 5}, {4, 99}}},
  };
  const struct {
    const char* name;
    void (*run)(KeccakLaneJob*, int) noexcept;
  } engines[] = {{"x4", &keccak_x4_run_jobs},
                 {"planned four", [](KeccakLaneJob* j, int n) noexcept { keccak_wide_run_jobs(j, n, KeccakLanes::four); }},
                 {"planned widest",
                  [](KeccakLaneJob* j, int n) noexcept { keccak_wide_run_jobs(j, n, KeccakLanes::widest); }}};
  std::mt19937_64 rng(11);
  for (int path = 0; path < 3; ++path) {
    pq::force_portable(path == 0);
    pq::force_plain_avx2(path == 1);
    for (const auto& engine : engines) {
      for (const Case& c : cases) {
        std::vector<Job> jobs;
        jobs.push_back({random_bytes(rng, 1952), -1, {}, {}});
        for (int i = 0; i < c.fillers; ++i) jobs.push_back({random_bytes(rng, 34), -1, {}, {}});
        for (auto [pos, after] : c.chained) {
          const auto at = pos < 0 ? jobs.end() : jobs.begin() + pos;
          jobs.insert(at, {random_bytes(rng, 64 + 130), after, {}, {}});
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          const int a = jobs[i].after;
          if (a >= 0 && a < static_cast<int>(i)) jobs[a].feeds.push_back(static_cast<int>(i));
        }
        // Each job alone, in order: a fed job's input is completed first.
        std::vector<Bytes> want(jobs.size());
        std::vector<Bytes> inputs(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) inputs[i] = jobs[i].input;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          KeccakSponge one(kShake256Rate, 0x1F);
          one.absorb(inputs[i]);
          want[i].resize(kShake256Rate);
          one.squeeze(want[i]);
          for (int f : jobs[i].feeds) std::memcpy(inputs[f].data(), want[i].data(), 64);
        }
        std::vector<Sink> sinks(jobs.size());
        std::vector<KeccakLaneJob> lane_jobs;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          sinks[i] = {&jobs, static_cast<int>(i)};
          const int expected = i == 0 ? 1 : 5;  // fillers plan as matrix samplings
          KeccakLaneJob lj{kShake256Rate, 0x1F, jobs[i].input, &Sink::take, &sinks[i], expected};
          lj.after = jobs[i].after;
          lane_jobs.push_back(lj);
        }
        engine.run(lane_jobs.data(), static_cast<int>(lane_jobs.size()));
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          EXPECT_EQ(jobs[i].got, want[i]) << "path=" << path << " " << engine.name << ", " << c.name << ", job " << i;
        }
      }
    }
  }
  pq::force_portable(false);
  pq::force_plain_avx2(false);
}

}  // namespace
}  // namespace orvim::crypto
