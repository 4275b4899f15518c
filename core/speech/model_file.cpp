/*
 * Checks a model file in one forward pass, without handing any of it to the recogniser.
 * check_model_file opens the file and gives its descriptor and size to a Reader, and check_layout
 * takes the sections from that Reader in file order, with later ones resting on earlier ones: the
 * accepted hyper-parameters decide the size of the mel filters, the limit on the vocabulary and
 * the table of tensors from expected_tensors. Tensor headers are then ticked off against that
 * table until the file is used up. Failures travel back as text, and an operating-system error
 * kept in the Reader replaces the layout message it caused.
 */
#include "core/speech/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ggml.h>

#include "core/util/text.hpp"

namespace kb::speech {

namespace {

// Numbers are copied from the file straight into integers with no byte swapping, which gives the
// right values only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "model files are little-endian");

// Compared as a little-endian number, so the bytes on disk run the other way round: 6c 6d 67 67.
constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// The recogniser's fixed framing: 30 s windows (1500 positions after the stride-2 convolution),
// 448 text positions, and a 400-sample FFT (201 frequency bins).
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kTextContext = 448;
// A real-valued FFT of 400 samples has 400 / 2 + 1 = 201 distinct bins.
constexpr std::int32_t kFftBins = 201;
// English-only, multilingual, and multilingual with the extra language of the latest large models;
// the decoder's special tokens sit at fixed places that need at least the first.
constexpr std::int32_t kMinVocabulary = 51864;
constexpr std::int32_t kMaxVocabulary = 51866;
// Far above every published model; they only keep sizes from overflowing.
constexpr std::int32_t kMaxState = 8192;
constexpr std::int32_t kMaxHeads = 128;
// With these limits the largest feed-forward weight has 4 * 8192 * 8192 = 2^28 elements, so its
// size in bytes stays far inside 64 bits.
constexpr std::int32_t kMaxLayers = 64;
constexpr std::uint32_t kMaxTokenBytes = 1024;
// Bounds the string allocated for a tensor name before the name itself is read.
constexpr std::int32_t kMaxNameBytes = 256;
constexpr std::size_t kBufferBytes = 1 << 16;

using Shape = std::array<std::int64_t, 4>;

// What the file must hold under one name. `ne` follows the tensor library's order, row length
// first, with unused dimensions set to 1.
struct Tensor {
  ggml_type type;
  Shape ne;
  // Set once the tensor's header and data have been accepted; a second tensor of the same name is
  // recognised by it.
  bool seen = false;
};

using Failure = std::unexpected<std::string>;

// Reads a file front to back through one buffer; skipping moves past bytes without reading them.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size), buffer_(kBufferBytes) {}

  // Cannot wrap: read and skip compare with this value before they move position_, so position_
  // never passes size_.
  std::uint64_t left() const { return size_ - position_; }

  // A request larger than the rest of the file is refused before anything is copied, with `error`
  // left as it was. If a refill fails midway, part of `out` is already written and position_ has
  // moved, so the Reader is of no further use.
  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      // A skip may have carried position_ out of the buffered window, so the window is tested here
      // rather than in skip. After a skip from 100 to 1,000,000 the next read refills at
      // 1,000,000, while a short skip inside the window costs no system call.
      if (position_ < start_ || position_ >= start_ + filled_) {
        if (!fill()) return false;
      }
      std::size_t offset = static_cast<std::size_t>(position_ - start_);
      std::size_t take = std::min(n, filled_ - offset);
      std::memcpy(dst, buffer_.data() + offset, take);
      dst += take;
      n -= take;
      position_ += take;
    }
    return true;
  }
  // Copies raw bytes into `out`, so T must be a plain type whose memory layout equals the one in
  // the file.
  template <class T>
  bool value(T& out) {
    return read(&out, sizeof out);
  }
  // Touches only the position. Data missing from a truncated file is noticed by comparing with the
  // size, which is why gigabytes of weights need no reading.
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    position_ += n;
    return true;
  }
  // The operating system's error of the last failed read, or 0 when the file was just shorter.
  int error = 0;

 private:
  bool fill() {
    // The window is moved and emptied before the read, so a failed read leaves no stale bytes that
    // a later call could take as valid.
    start_ = position_;
    filled_ = 0;
    for (;;) {
      // pread takes its offset as an argument, so skips need no seek and the descriptor's own
      // offset plays no part.
      ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Zero bytes means the file ended before the size measured at opening, for example because
        // it shrank meanwhile; that counts as a short file, not as a system error.
        error = got < 0 ? errno : 0;
        return false;
      }
      filled_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  std::uint64_t size_;
  // The next byte to hand out. The buffer holds the filled_ bytes that begin at start_, and
  // position_ may lie outside them.
  std::uint64_t position_ = 0;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::vector<char> buffer_;
};

// The weight type of a file type, as the loader maps it; none for a file type it cannot load.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  // Expects the bare file type, with the quantisation version already removed by a remainder. With
  // a factor of 1000, the stored number 1008 is version 1 and type 8.
  switch (static_cast<ggml_ftype>(ftype)) {
    // Mapped although check_hyper refuses it, so that it gets the kUnrunnableFileType message
    // instead of counting as an unknown file type.
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16:
      return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q1_0:
      return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_MXFP4:
      return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4:
      return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS:
      return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS:
      return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS:
      return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S:
      return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ1_M:
      return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_IQ4_NL:
      return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ4_XS:
      return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ3_S:
      return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S:
      return GGML_TYPE_IQ2_S;
    default:
      return std::nullopt;
  }
}

// A type id the tensor library can size (removed types have no size).
bool sized_type(std::int32_t type) {
  // The range test comes first so that the library is asked only about ids inside its enumeration.
  return type >= 0 && type < GGML_TYPE_COUNT && ggml_type_size(static_cast<ggml_type>(type)) > 0 &&
         ggml_blck_size(static_cast<ggml_type>(type)) > 0;
}

// Filled by a single read of 44 bytes, so the order of the fields is the order in the file and
// must not change.
struct Hyper {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Everything after the header relies on this: expected_tensors dereferences the weight type, loops
// over the layer counts and uses one width for both halves of the model.
std::expected<void, std::string> check_hyper(const Hyper& h) {
  auto within = [](const char* name, std::int32_t v, std::int32_t lo,
                   std::int32_t hi) -> std::expected<void, std::string> {
    if (v < lo || v > hi) {
      // A fixed value is passed as an equal pair, which shortens the message: "n_audio_ctx is
      // 1024, expected 1500".
      if (lo == hi) return Failure(fmt::format("{} is {}, expected {}", name, v, lo));
      return Failure(fmt::format("{} is {}, expected {} to {}", name, v, lo, hi));
    }
    return {};
  };
  const std::expected<void, std::string> checks[] = {
      within("n_vocab", h.n_vocab, kMinVocabulary, kMaxVocabulary),
      within("n_audio_ctx", h.n_audio_ctx, kAudioContext, kAudioContext),
      within("n_audio_state", h.n_audio_state, 1, kMaxState),
      within("n_audio_head", h.n_audio_head, 1, kMaxHeads),
      within("n_audio_layer", h.n_audio_layer, 1, kMaxLayers),
      within("n_text_ctx", h.n_text_ctx, kTextContext, kTextContext),
      within("n_text_state", h.n_text_state, h.n_audio_state, h.n_audio_state),
      within("n_text_head", h.n_text_head, 1, kMaxHeads),
      within("n_text_layer", h.n_text_layer, 1, kMaxLayers),
  };
  // All the ranges have been evaluated by now; the first failure in list order is the one
  // reported.
  for (const auto& c : checks) {
    if (!c) return c;
  }
  if (h.n_mels != 80 && h.n_mels != 128) return Failure(fmt::format("n_mels is {}, expected 80 or 128", h.n_mels));
  // The range checks have already ruled out a head count of 0, so the remainders are defined. A
  // width of 512 fits 8 heads (64 each) but not 6 (2 left over).
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return Failure(std::string("the state width is not a multiple of the head count"));
  // Negative numbers go first, because their remainder would be negative too. The quotient is the
  // quantisation version and may not exceed the library's own.
  if (h.ftype < 0 || h.ftype / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION ||
      !weight_type(h.ftype % GGML_QNT_VERSION_FACTOR))
    return Failure(fmt::format("unknown file type {}", h.ftype));
  // The loader builds 32-bit convolution weights for these, and the CPU convolution takes only
  // 16-bit ones: the first encode would stop the whole process.
  if (h.ftype % GGML_QNT_VERSION_FACTOR == GGML_FTYPE_ALL_F32)
    return Failure(fmt::format("{} {} (32-bit floats)", kUnrunnableFileType, h.ftype));
  return {};
}

// Every tensor the loader creates for these hyper-parameters, with its type and shape.
std::map<std::string, Tensor> expected_tensors(const Hyper& h) {
  // Holds a value because check_hyper has accepted this file type; calling this function with
  // unchecked hyper-parameters would dereference an empty optional.
  const ggml_type w = *weight_type(h.ftype % GGML_QNT_VERSION_FACTOR);
  // Every file type that gets here keeps its convolutions in 16-bit floats.
  const ggml_type conv = GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  const std::int64_t s = h.n_audio_state;
  std::map<std::string, Tensor> out;
  // Dimensions left out become 1, so a bias of width 512 is stored as [512, 1, 1, 1], the form
  // check_layout builds from the file.
  auto add = [&](std::string name, ggml_type type, std::int64_t a, std::int64_t b = 1, std::int64_t c = 1) {
    out.emplace(std::move(name), Tensor{type, {a, b, c, 1}});
  };
  // One transformer layer: 15 tensors in the encoder, and 24 in the decoder, where cross-attention
  // adds 9. With 6 layers on each side and the 11 tensors outside the blocks, a model has 11 + 90
  // + 144 = 245.
  auto block = [&](const std::string& prefix, bool cross) {
    add(prefix + "mlp_ln.weight", f32, s);
    add(prefix + "mlp_ln.bias", f32, s);
    add(prefix + "mlp.0.weight", w, s, 4 * s);
    add(prefix + "mlp.0.bias", f32, 4 * s);
    add(prefix + "mlp.2.weight", w, 4 * s, s);
    add(prefix + "mlp.2.bias", f32, s);
    // The loop leaves at the second name for encoder layers, so "attn" has to stay first.
    for (std::string attn : {"attn", "cross_attn"}) {
      if (attn == "cross_attn" && !cross) break;
      add(prefix + attn + "_ln.weight", f32, s);
      add(prefix + attn + "_ln.bias", f32, s);
      add(prefix + attn + ".query.weight", w, s, s);
      add(prefix + attn + ".query.bias", f32, s);
      // The key projection has no bias, unlike query, value and out; a file that contains one
      // fails as holding an unknown tensor.
      add(prefix + attn + ".key.weight", w, s, s);
      add(prefix + attn + ".value.weight", w, s, s);
      add(prefix + attn + ".value.bias", f32, s);
      add(prefix + attn + ".out.weight", w, s, s);
      add(prefix + attn + ".out.bias", f32, s);
    }
  };
  add("encoder.positional_embedding", f32, s, h.n_audio_ctx);
  // Kernel width, input channels, output channels. The biases are [1, s], one value per output
  // channel.
  add("encoder.conv1.weight", conv, 3, h.n_mels, s);
  add("encoder.conv1.bias", f32, 1, s);
  add("encoder.conv2.weight", conv, 3, s, s);
  add("encoder.conv2.bias", f32, 1, s);
  add("encoder.ln_post.weight", f32, s);
  add("encoder.ln_post.bias", f32, s);
  for (int i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  add("decoder.positional_embedding", f32, s, h.n_text_ctx);
  // Sized by n_vocab, not by the number of tokens listed in the file, which may be smaller.
  add("decoder.token_embedding.weight", w, s, h.n_vocab);
  add("decoder.ln.weight", f32, s);
  add("decoder.ln.bias", f32, s);
  for (int i = 0; i < h.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  return out;
}

std::string shape_text(const Shape& ne) { return fmt::format("[{}]", fmt::join(ne, ", ")); }

// Consumes the Reader from the first byte to the last. Any failed read is described as the file
// ending early; the caller puts the system error in its place if there was one.
std::expected<void, std::string> check_layout(Reader& r) {
  auto ends_inside = [](std::string_view what) { return Failure(fmt::format("the file ends inside {}", what)); };

  std::uint32_t magic = 0;
  if (!r.value(magic)) return ends_inside("the magic");
  if (magic != kMagic) return Failure(std::string("not a speech model file"));
  Hyper h{};
  if (!r.read(&h, sizeof h)) return ends_inside("the hyper-parameters");
  static_assert(sizeof(Hyper) == 11 * sizeof(std::int32_t));
  // Has to come before the sizes below are used, because the filter size, the token limit and the
  // tensor table are computed from these numbers.
  if (auto ok = check_hyper(h); !ok) return ok;

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.value(n_mel) || !r.value(n_fft)) return ends_inside("the mel filters");
  // Once both counts match, the product below is at most 128 * 201 * 4 = 102912 bytes, and a
  // negative count never reaches the unsigned casts.
  if (n_mel != h.n_mels || n_fft != kFftBins)
    return Failure(fmt::format("the mel filters are {} by {}, expected {} by {}", n_mel, n_fft, h.n_mels, kFftBins));
  if (!r.skip(std::uint64_t(n_mel) * std::uint64_t(n_fft) * sizeof(float))) return ends_inside("the mel filters");

  std::int32_t tokens = 0;
  if (!r.value(tokens)) return ends_inside("the vocabulary");
  if (tokens < 1 || tokens > h.n_vocab)
    return Failure(fmt::format("the vocabulary holds {} tokens, expected 1 to {}", tokens, h.n_vocab));
  // The decoder looks these up by text and fails without them.
  bool space = false, period = false, apostrophe = false;
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::uint32_t length = 0;
    if (!r.value(length)) return ends_inside("the vocabulary");
    if (length > kMaxTokenBytes) return Failure(fmt::format("token {} is {} bytes long", i, length));
    char one = 0;
    // Only one-byte tokens can be among the three wanted ones, so longer ones are passed over
    // unread. An empty token is accepted, since skipping 0 bytes succeeds.
    if (length == 1) {
      if (!r.value(one)) return ends_inside("the vocabulary");
      space = space || one == ' ';
      period = period || one == '.';
      apostrophe = apostrophe || one == '\'';
    } else if (!r.skip(length)) {
      return ends_inside("the vocabulary");
    }
  }
  if (!space || !period || !apostrophe)
    return Failure(std::string("the vocabulary lacks the tokens \" \", \".\" and \"'\""));

  auto tensors = expected_tensors(h);
  std::size_t seen = 0;
  // Runs to the end of the file rather than for a stored count, so stray bytes after the last
  // tensor are taken for another header and fail.
  while (r.left() > 0) {
    std::int32_t n_dims = 0, length = 0, type = 0;
    if (!r.value(n_dims) || !r.value(length) || !r.value(type)) return ends_inside("a tensor header");
    if (n_dims < 1 || n_dims > 4) return Failure(fmt::format("a tensor has {} dimensions", n_dims));
    // The length is signed, and rejecting values below 1 here keeps a negative one from becoming a
    // huge string size.
    if (length < 1 || length > kMaxNameBytes) return Failure(fmt::format("a tensor name is {} bytes long", length));
    Shape ne{1, 1, 1, 1};
    for (std::int32_t i = 0; i < n_dims; ++i) {
      std::int32_t n = 0;
      if (!r.value(n)) return ends_inside("a tensor header");
      ne[static_cast<std::size_t>(i)] = n;
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    if (!r.read(name.data(), name.size())) return ends_inside("a tensor header");
    auto it = tensors.find(name);
    // Only an unmatched name can hold arbitrary bytes and goes through text::echo; the messages
    // further down print a name known to be in the table.
    if (it == tensors.end()) return Failure(fmt::format("unknown tensor \"{}\"", text::echo(name)));
    Tensor& t = it->second;
    if (t.seen) return Failure(fmt::format("tensor \"{}\" appears twice", name));
    // From here on the sizes come from the table, so the products below cannot overflow whatever
    // the file says.
    if (ne != t.ne)
      return Failure(fmt::format("tensor \"{}\" is {}, expected {}", name, shape_text(ne), shape_text(t.ne)));
    if (!sized_type(type)) return Failure(fmt::format("tensor \"{}\" has the unknown type {}", name, type));
    // The loader's own rule: the stored type must fill exactly the bytes the expected type needs.
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(t.type));
    const std::uint64_t elements = std::uint64_t(t.ne[0]) * t.ne[1] * t.ne[2] * t.ne[3];
    // Quantised rows are stored in whole blocks: a row of 384 does not divide into blocks of 256,
    // and the division below would drop the remainder.
    if (std::uint64_t(t.ne[0]) % block != 0)
      return Failure(
          fmt::format("tensor \"{}\" has {} columns, not whole blocks of {}", name, t.ne[0], ggml_type_name(t.type)));
    // Blocks times bytes per block. A 512 by 512 weight in Q8_0, with 34 bytes for 32 elements,
    // takes 262144 / 32 * 34 = 278528 bytes.
    const std::uint64_t bytes = elements / block * ggml_type_size(t.type);
    if (elements * ggml_type_size(static_cast<ggml_type>(type)) / block != bytes)
      return Failure(fmt::format("tensor \"{}\" is stored as {} where {} is needed", name,
                                 ggml_type_name(static_cast<ggml_type>(type)), ggml_type_name(t.type)));
    if (!r.skip(bytes)) return ends_inside(fmt::format("tensor \"{}\"", name));
    t.seen = true;
    ++seen;
  }
  // Duplicates and unknown names have been refused, so comparing the counts is enough; the search
  // only finds a name for the message, the first in the map's alphabetical order.
  if (seen < tensors.size()) {
    for (const auto& [name, t] : tensors) {
      if (!t.seen) return Failure(fmt::format("tensor \"{}\" is missing", name));
    }
  }
  return {};
}

}  // namespace

// O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe. The file is
// then examined through the descriptor, so type, size and contents belong to the same file even if
// the path is replaced.
std::expected<void, std::string> check_model_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failure(text::os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Failure(text::os_error(err));
  }
  // Only a regular file has a dependable st_size, and the Reader's bounds rest on it.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Failure(std::string("not a regular file"));
  }
  Reader reader(fd, static_cast<std::uint64_t>(info.st_size));
  auto checked = check_layout(reader);
  ::close(fd);
  // A read error also makes check_layout report an early end; the system's reason is the true one
  // and takes precedence.
  if (!checked && reader.error != 0) return Failure(text::os_error(reader.error));
  return checked;
}

}  // namespace kb::speech
