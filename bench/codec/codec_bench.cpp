// Throughput of Base64 encode/decode and URL encoding, each measured against a
// naive baseline on the same input in the same iteration. Counters:
// ns_per_byte (ours), baseline_ns_per_byte, speedup = baseline / ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "rix/codec/base64_coder.h"
#include "rix/codec/utf_converter.h"

namespace {

// A fixed seed gives the same bytes on every run, so results stay comparable. Each byte comes from
// bits 16 to 23 of the generator, as the low bits of such a sequence repeat after short periods;
// the unsigned multiplication wraps by definition.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string PathLike(size_t n) {
  static const char kSample[] = "/opt/Acme Tools/bin/ui-launcher.bin --mode=show&x=1 caf\xC3\xA9 ";
  std::string s;
  while (s.size() < n) s += kSample;
  // The sample is 58 bytes long. Both sizes in use, 260 = 4 * 58 + 28 and 16384 = 282 * 58 + 28,
  // end inside "launcher", so the cut never splits the two-byte character.
  s.resize(n);
  return s;
}

// The position of a character is its six-bit value: the encoder indexes the table and the decoder
// searches it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Baselines: what one writes without thinking about speed.
std::string NaiveBase64Encode(const std::string& in) {
  // Each group of up to three bytes is packed into 24 bits, with zeros for missing bytes. A group
  // of n bytes yields n + 1 digits and then '=': "M" (0x4D) becomes 0x4D0000, digits 19 and 16,
  // hence "TQ==".
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = 0;
    const size_t n = std::min<size_t>(3, in.size() - i);
    for (size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += (k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

std::string NaiveBase64Decode(const std::string& in) {
  // Whitespace goes first, so that line breaks cannot shift the groups of four.
  std::string clean;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  std::string out;
  for (size_t i = 0; i + 4 <= clean.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char* p = std::strchr(kAlphabet, clean[i + k]);
      // '=' is not in the table and counts as zero bits. strchr also matches the terminator for a
      // zero character, which the *p test turns into zero as well.
      v = (v << 6) | (p != nullptr && *p ? static_cast<uint32_t>(p - kAlphabet) : 0u);
    }
    // Every group gives three bytes, padded or not: "TQ==" yields 0x4D followed by two zero bytes.
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  return out;
}

std::string NaiveUrlEncode(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      char esc[4];
      // The unsigned cast keeps bytes above 0x7F from being sign-extended: 0xC3 prints as %C3,
      // which with its terminator exactly fills the four bytes.
      std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
      out += esc;
    }
  }
  return out;
}

// CPU time of this thread: steadier than the wall clock on a shared, loaded machine.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs both sides back to back in each iteration, so changes in machine load affect them alike. A
// 256-byte input is repeated 65536 / 256 = 256 times per stretch, a 64 KiB input once.
template <typename Ours, typename Baseline>
void Compare(benchmark::State& state, size_t bytes, Ours ours, Baseline baseline) {
  // Enough repetitions per timed stretch to dwarf the cost of reading the clock.
  const size_t reps = std::max<size_t>(1, (64u << 10) / std::max<size_t>(bytes, 1));
  double oursNs = 0, baselineNs = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    for (size_t r = 0; r < reps; ++r) ours();
    const double t1 = ThreadCpuNs();
    for (size_t r = 0; r < reps; ++r) baseline();
    const double t2 = ThreadCpuNs();
    oursNs += t1 - t0;
    baselineNs += t2 - t1;
  }
  // Bytes handled by one side over the whole run; both sides get the same number, so one divisor
  // serves both.
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(reps * bytes);
  state.counters["ns_per_byte"] = oursNs / n;
  state.counters["baseline_ns_per_byte"] = baselineNs / n;
  state.counters["speedup"] = oursNs > 0 ? baselineNs / oursNs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(n));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = Payload(static_cast<size_t>(state.range(0)));
  // Created outside the lambda, so constructing the coder is not timed.
  rix::Base64Coder coder;
  Compare(
      state, data.size(),
      [&] {
        coder.Encode(data.data(), static_cast<unsigned>(data.size()));
        benchmark::DoNotOptimize(coder.GetText());
      },
      [&] { benchmark::DoNotOptimize(NaiveBase64Encode(data)); });
}

void BM_Base64Decode(benchmark::State& state) {
  rix::Base64Coder encoder;
  const std::string data = Payload(static_cast<size_t>(state.range(0)));
  encoder.Encode(data.data(), static_cast<unsigned>(data.size()));
  const std::string text(encoder.GetText(), encoder.GetTextLength());
  rix::Base64Coder coder;
  // The byte count is that of the Base64 text, not of the decoded data, so ns_per_byte here is per
  // input character.
  Compare(
      state, text.size(),
      [&] {
        // The length passed includes the terminating zero of the text.
        coder.Decode(text.c_str(), static_cast<unsigned>(text.size() + 1));
        benchmark::DoNotOptimize(coder.GetData());
      },
      [&] { benchmark::DoNotOptimize(NaiveBase64Decode(text)); });
}

void BM_UrlEncode(benchmark::State& state) {
  const std::string path = PathLike(static_cast<size_t>(state.range(0)));
  Compare(
      state, path.size(),
      [&] {
        char* out = rix::UTFConverter::encodeURL(path.c_str());
        benchmark::DoNotOptimize(out);
        // The caller owns the returned buffer; freeing it is part of the timed work, as the
        // baseline's string is also released within its stretch.
        std::free(out);
      },
      [&] { benchmark::DoNotOptimize(NaiveUrlEncode(path)); });
}

BENCHMARK(BM_Base64Encode)->Arg(256)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode)->Arg(256)->Arg(64 << 10);
BENCHMARK(BM_UrlEncode)->Arg(260)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
