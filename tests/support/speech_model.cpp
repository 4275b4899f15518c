#include "support/speech_model.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

namespace kb::test {

namespace {

constexpr std::int32_t kMels = 80, kFft = 201;
constexpr std::int32_t kVocabulary = 51864;  // English-only
constexpr std::size_t kLongestToken = 1024;

void put32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Which type the loader gives a tensor: the file type's weight type for the matrices, 16-bit
// floats (32-bit in a file of 32-bit floats) for the convolutions, 32-bit floats for the rest.
enum class Kind { plain, matrix, convolution };

struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;
  Kind kind = Kind::plain;
};

struct Dimensions {
  std::int32_t state, heads, layers;
};

std::vector<Tensor> tensors(const Dimensions& d) {
  const std::int32_t s = d.state;
  std::vector<Tensor> out = {
      {"encoder.positional_embedding", {s, 1500}},
      {"encoder.conv1.weight", {3, kMels, s}, Kind::convolution},
      {"encoder.conv1.bias", {1, s}},
      {"encoder.conv2.weight", {3, s, s}, Kind::convolution},
      {"encoder.conv2.bias", {1, s}},
      {"encoder.ln_post.weight", {s}},
      {"encoder.ln_post.bias", {s}},
      {"decoder.positional_embedding", {s, 448}},
      {"decoder.token_embedding.weight", {s, kVocabulary}, Kind::matrix},
      {"decoder.ln.weight", {s}},
      {"decoder.ln.bias", {s}},
  };
  auto block = [&](const std::string& prefix, bool cross) {
    out.push_back({prefix + "mlp_ln.weight", {s}});
    out.push_back({prefix + "mlp_ln.bias", {s}});
    out.push_back({prefix + "mlp.0.weight", {s, 4 * s}, Kind::matrix});
    out.push_back({prefix + "mlp.0.bias", {4 * s}});
    out.push_back({prefix + "mlp.2.weight", {4 * s, s}, Kind::matrix});
    out.push_back({prefix + "mlp.2.bias", {s}});
    for (std::string attn : {"attn", "cross_attn"}) {
      if (attn == "cross_attn" && !cross) break;
      for (const char* part : {"_ln.weight", "_ln.bias", ".query.weight", ".query.bias", ".key.weight", ".value.weight",
                               ".value.bias", ".out.weight", ".out.bias"}) {
        const bool matrix = std::string_view(part).ends_with("weight") && !std::string_view(part).starts_with("_ln");
        out.push_back({prefix + attn + part, matrix ? std::vector<std::int32_t>{s, s} : std::vector<std::int32_t>{s},
                       matrix ? Kind::matrix : Kind::plain});
      }
    }
  };
  for (int i = 0; i < d.layers; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  for (int i = 0; i < d.layers; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  return out;
}

// The bytes of one tensor, given its type; `fill` writes its values as 32-bit floats.
using Fill = std::string (*)(const Tensor&, ggml_type, std::mt19937&);

std::string zeros(const Tensor& t, ggml_type type, std::mt19937&) {
  std::int64_t elements = 1;
  for (auto n : t.ne) elements *= n;
  return std::string(elements / ggml_blck_size(type) * ggml_type_size(type), '\0');
}

std::string stored_rows(ggml_type type, const std::vector<float>& values, std::int64_t width) {
  const auto rows = static_cast<std::int64_t>(values.size()) / width;
  std::string out(static_cast<std::size_t>(rows) * ggml_row_size(type, width), '\0');
  std::vector<float> importance(static_cast<std::size_t>(width), 1.0f);
  ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, width,
                      ggml_quantize_requires_imatrix(type) ? importance.data() : nullptr);
  return out;
}

// The tokens of the timestamps from 0.9 s to 1.2 s in an English-only vocabulary.
constexpr std::int64_t kFirstLateTimestamp = 50363 + 45, kLastLateTimestamp = 50363 + 60;

// Norm weights one, biases zero, everything else small random values; a matrix is a pool of
// random rows, stored in its type once and repeated (quantising whole matrices is slow).
// Random weights decode for minutes: here the decoder's final norm gives one vector at every
// position, which favours the timestamps near one second, so one decoder step ends the window of
// a one-second sound.
std::string random_values(const Tensor& t, ggml_type type, std::mt19937& rng) {
  const std::int64_t width = t.ne[0];
  std::int64_t rows = 1;
  for (std::size_t i = 1; i < t.ne.size(); ++i) rows *= t.ne[i];
  const bool bias = t.name.ends_with("bias");
  const bool norm = t.name.ends_with("ln.weight") || t.name.ends_with("ln_post.weight");
  float fixed = bias ? 0.0f : 1.0f;
  if (t.name == "decoder.ln.weight") fixed = 0.0f;
  if (t.name == "decoder.ln.bias") fixed = 1.0f;
  const std::int64_t pool = std::min<std::int64_t>(rows, 64);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> values(static_cast<std::size_t>(pool * width));
  for (auto& v : values) v = bias || norm ? fixed : normal(rng);
  const std::string stored = stored_rows(type, values, width);
  const std::size_t row_bytes = ggml_row_size(type, width);
  std::string out;
  out.reserve(static_cast<std::size_t>(rows) * row_bytes);
  for (std::int64_t r = 0; r < rows; r += pool)
    out.append(stored, 0, static_cast<std::size_t>(std::min(pool, rows - r)) * row_bytes);
  if (t.name == "decoder.token_embedding.weight") {
    const std::string late = stored_rows(type, std::vector<float>(static_cast<std::size_t>(width), 1.0f), width);
    for (std::int64_t r = kFirstLateTimestamp; r <= kLastLateTimestamp; ++r)
      out.replace(static_cast<std::size_t>(r) * row_bytes, row_bytes, late);
  }
  return out;
}

std::string build(const Dimensions& d, std::int32_t ftype, ggml_type weights, const std::vector<std::string>& tokens,
                  Fill fill, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  put32(out, 0x67676d6c);
  for (std::int32_t v : {kVocabulary, 1500, d.state, d.heads, d.layers, 448, d.state, d.heads, d.layers, kMels, ftype})
    put32(out, v);
  put32(out, kMels);
  put32(out, kFft);
  out.append(std::size_t(kMels) * kFft * 4, '\0');
  put32(out, static_cast<std::int32_t>(tokens.size()));
  for (const auto& t : tokens) {
    put32(out, static_cast<std::int32_t>(t.size()));
    out += t;
  }
  for (const auto& t : tensors(d)) {
    ggml_type type = GGML_TYPE_F32;
    if (t.kind == Kind::matrix) type = weights;
    if (t.kind == Kind::convolution) type = weights == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    put32(out, static_cast<std::int32_t>(t.ne.size()));
    put32(out, static_cast<std::int32_t>(t.name.size()));
    put32(out, static_cast<std::int32_t>(type));
    for (auto n : t.ne) put32(out, n);
    out += t.name;
    out += fill(t, type, rng);
  }
  return out;
}

constexpr Dimensions kSmallest{1, 1, 1};

std::string zero_model(const std::vector<std::string>& tokens) {
  return build(kSmallest, GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16, tokens, zeros, 0);
}

}  // namespace

std::string speech_model(std::size_t size) {
  std::vector<std::string> tokens = {" ", ".", "'"};
  std::size_t base = zero_model(tokens).size();
  if (size < base || (size > base && size - base < 4)) throw std::invalid_argument("speech model size out of reach");
  std::size_t left = size - base;
  // Each token costs its length and 4 bytes; the last two share what is left.
  while (left > 2 * (4 + kLongestToken)) {
    tokens.push_back(std::string(kLongestToken, 'a'));
    left -= 4 + kLongestToken;
  }
  if (left > 4 + kLongestToken) {
    std::size_t first = (left - 8) / 2;
    tokens.push_back(std::string(first, 'b'));
    left -= 4 + first;
  }
  if (left > 0) tokens.push_back(std::string(left - 4, 'c'));
  auto out = zero_model(tokens);
  if (out.size() != size) throw std::logic_error("speech model size mismatch");
  return out;
}

std::size_t first_tensor_type_offset(const std::string& model) {
  // The first tensor is 2-dimensional: its name follows the type and two sizes.
  return model.find("encoder.positional_embedding") - 12;
}

std::string random_speech_model(std::int32_t ftype) {
  ggml_type weights = GGML_TYPE_F16;
  if (ftype >= 0 && ftype != GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 && ftype <= GGML_FTYPE_MOSTLY_Q1_0 &&
      (ftype < 5 || ftype > 6))  // 5 and 6 name no file type
    weights = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
  // Two heads over a state as wide as one block (at least 64).
  const std::int32_t width = std::max<std::int32_t>(64, static_cast<std::int32_t>(ggml_blck_size(weights)));
  return build({width, 2, 1}, ftype, weights, {" ", ".", "'", " a", " b"}, random_values, 7);
}

}  // namespace kb::test
