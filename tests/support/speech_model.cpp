#include "support/speech_model.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kb::test {

namespace {

constexpr std::int32_t kState = 1, kHeads = 1, kLayers = 1, kMels = 80, kFft = 201;
constexpr std::int32_t kVocabulary = 51864;  // English-only
constexpr std::size_t kLongestToken = 1024;

void put32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;
};

std::vector<Tensor> tensors() {
  const std::int32_t s = kState;
  std::vector<Tensor> out = {
      {"encoder.positional_embedding", {s, 1500}},
      {"encoder.conv1.weight", {3, kMels, s}},
      {"encoder.conv1.bias", {1, s}},
      {"encoder.conv2.weight", {3, s, s}},
      {"encoder.conv2.bias", {1, s}},
      {"encoder.ln_post.weight", {s}},
      {"encoder.ln_post.bias", {s}},
      {"decoder.positional_embedding", {s, 448}},
      {"decoder.token_embedding.weight", {s, kVocabulary}},
      {"decoder.ln.weight", {s}},
      {"decoder.ln.bias", {s}},
  };
  auto block = [&](const std::string& prefix, bool cross) {
    out.push_back({prefix + "mlp_ln.weight", {s}});
    out.push_back({prefix + "mlp_ln.bias", {s}});
    out.push_back({prefix + "mlp.0.weight", {s, 4 * s}});
    out.push_back({prefix + "mlp.0.bias", {4 * s}});
    out.push_back({prefix + "mlp.2.weight", {4 * s, s}});
    out.push_back({prefix + "mlp.2.bias", {s}});
    for (std::string attn : {"attn", "cross_attn"}) {
      if (attn == "cross_attn" && !cross) break;
      for (const char* part : {"_ln.weight", "_ln.bias", ".query.weight", ".query.bias", ".key.weight", ".value.weight",
                               ".value.bias", ".out.weight", ".out.bias"})
        out.push_back({prefix + attn + part,
                       std::string_view(part).ends_with("weight") && !std::string_view(part).starts_with("_ln")
                           ? std::vector<std::int32_t>{s, s}
                           : std::vector<std::int32_t>{s}});
    }
  };
  for (int i = 0; i < kLayers; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  for (int i = 0; i < kLayers; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  return out;
}

std::string build(const std::vector<std::string>& tokens) {
  std::string out;
  put32(out, 0x67676d6c);
  for (std::int32_t v : {kVocabulary, 1500, kState, kHeads, kLayers, 448, kState, kHeads, kLayers, kMels, 0})
    put32(out, v);
  put32(out, kMels);
  put32(out, kFft);
  out.append(std::size_t(kMels) * kFft * 4, '\0');
  put32(out, static_cast<std::int32_t>(tokens.size()));
  for (const auto& t : tokens) {
    put32(out, static_cast<std::int32_t>(t.size()));
    out += t;
  }
  for (const auto& t : tensors()) {
    put32(out, static_cast<std::int32_t>(t.ne.size()));
    put32(out, static_cast<std::int32_t>(t.name.size()));
    put32(out, 0);  // 32-bit floats
    std::size_t elements = 1;
    for (auto n : t.ne) {
      put32(out, n);
      elements *= static_cast<std::size_t>(n);
    }
    out += t.name;
    out.append(elements * 4, '\0');
  }
  return out;
}

}  // namespace

std::string speech_model(std::size_t size) {
  std::vector<std::string> tokens = {" ", ".", "'"};
  std::size_t base = build(tokens).size();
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
  auto out = build(tokens);
  if (out.size() != size) throw std::logic_error("speech model size mismatch");
  return out;
}

std::size_t first_tensor_type_offset(const std::string& model) {
  // The first tensor is 2-dimensional: its name follows the type and two sizes.
  return model.find("encoder.positional_embedding") - 12;
}

}  // namespace kb::test
