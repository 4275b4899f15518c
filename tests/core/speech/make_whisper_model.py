#!/usr/bin/python3
"""Writes a ggml speech-model file with random weights, for tests and benchmarks.

The file has the layout the recogniser loads: magic, hyper-parameters, mel filters, vocabulary,
then every tensor. Its words are nonsense, but it runs the same computation as a trained model
of the same dimensions. A vocabulary of 51864 makes an English-only model, 51865 a multilingual
one.
"""

import argparse
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C  # "ggml"
N_MELS = 80
N_FFT = 201  # 400-sample window: 1 + 400 / 2 frequency bins
N_AUDIO_CTX = 1500  # 30 s windows after the stride-2 convolution
N_TEXT_CTX = 448

# state width, attention heads, layers (the same for encoder and decoder)
SIZES = {
    "mini": (64, 2, 1),
    "tiny": (384, 6, 4),
    "base": (512, 8, 6),
}

F32, F16 = 0, 1


def vocabulary(count, rng):
    """`count` distinct text tokens; the recogniser needs " ", "." and "'" among them."""
    fixed = [" ", ".", "'", ",", "?", "!", "-"]
    letters = "abdefiklmnoprstuvz"
    tokens = list(fixed)
    seen = set(tokens)
    while len(tokens) < count:
        n = int(rng.integers(1, 7))
        word = "".join(letters[i] for i in rng.integers(0, len(letters), n))
        if rng.random() < 0.6:
            word = " " + word
        if word not in seen:
            seen.add(word)
            tokens.append(word)
    return tokens


def mel_filters():
    """Triangular filters over the FFT bins, like a real mel bank (exact shape is irrelevant)."""
    edges = np.linspace(0, N_FFT - 1, N_MELS + 2)
    bins = np.arange(N_FFT, dtype=np.float64)
    bank = np.zeros((N_MELS, N_FFT), dtype=np.float32)
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        bank[m] = np.clip(np.minimum(up, down), 0, None)
    return bank


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output")
    parser.add_argument(
        "--vocab",
        type=int,
        default=51864,
        help="51864 English-only, 51865 multilingual",
    )
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.vocab not in (51864, 51865):
        sys.exit("vocabulary must be 51864 or 51865")

    rng = np.random.default_rng(args.seed)
    n_state, n_head, n_layer = SIZES[args.size]
    multilingual = args.vocab >= 51865
    # The text tokens come first; the loader adds the special and timestamp tokens itself.
    n_text_tokens = 50257 if multilingual else 50256

    def weight(*ne, dtype=F16, scale=0.02):
        """A tensor of ggml shape `ne` (fastest dimension first)."""
        count = int(np.prod(ne))
        data = rng.standard_normal(count, dtype=np.float32) * np.float32(scale)
        return ne, dtype, data

    def ones(n):
        return (n,), F32, np.ones(n, dtype=np.float32)

    def zeros(*ne):
        return ne, F32, np.zeros(int(np.prod(ne)), dtype=np.float32)

    tensors = {}
    s = n_state
    tensors["encoder.positional_embedding"] = weight(s, N_AUDIO_CTX, dtype=F32)
    tensors["encoder.conv1.weight"] = weight(3, N_MELS, s)
    tensors["encoder.conv1.bias"] = zeros(1, s)
    tensors["encoder.conv2.weight"] = weight(3, s, s)
    tensors["encoder.conv2.bias"] = zeros(1, s)
    tensors["encoder.ln_post.weight"] = ones(s)
    tensors["encoder.ln_post.bias"] = zeros(s)
    tensors["decoder.positional_embedding"] = weight(s, N_TEXT_CTX, dtype=F32)
    tensors["decoder.token_embedding.weight"] = weight(s, args.vocab)
    tensors["decoder.ln.weight"] = ones(s)
    tensors["decoder.ln.bias"] = zeros(s)

    def block(prefix, attentions):
        tensors[f"{prefix}.mlp_ln.weight"] = ones(s)
        tensors[f"{prefix}.mlp_ln.bias"] = zeros(s)
        tensors[f"{prefix}.mlp.0.weight"] = weight(s, 4 * s)
        tensors[f"{prefix}.mlp.0.bias"] = zeros(4 * s)
        tensors[f"{prefix}.mlp.2.weight"] = weight(4 * s, s)
        tensors[f"{prefix}.mlp.2.bias"] = zeros(s)
        for attn in attentions:
            tensors[f"{prefix}.{attn}_ln.weight"] = ones(s)
            tensors[f"{prefix}.{attn}_ln.bias"] = zeros(s)
            tensors[f"{prefix}.{attn}.query.weight"] = weight(s, s)
            tensors[f"{prefix}.{attn}.query.bias"] = zeros(s)
            tensors[f"{prefix}.{attn}.key.weight"] = weight(s, s)
            tensors[f"{prefix}.{attn}.value.weight"] = weight(s, s)
            tensors[f"{prefix}.{attn}.value.bias"] = zeros(s)
            tensors[f"{prefix}.{attn}.out.weight"] = weight(s, s)
            tensors[f"{prefix}.{attn}.out.bias"] = zeros(s)

    for i in range(n_layer):
        block(f"encoder.blocks.{i}", ["attn"])
        block(f"decoder.blocks.{i}", ["attn", "cross_attn"])

    with open(args.output, "wb") as out:
        out.write(struct.pack("<I", MAGIC))
        # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
        # n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype (1: 16-bit floats)
        out.write(
            struct.pack(
                "<11i",
                args.vocab,
                N_AUDIO_CTX,
                s,
                n_head,
                n_layer,
                N_TEXT_CTX,
                s,
                n_head,
                n_layer,
                N_MELS,
                1,
            )
        )
        out.write(struct.pack("<2i", N_MELS, N_FFT))
        out.write(mel_filters().astype("<f4").tobytes())
        tokens = vocabulary(n_text_tokens, rng)
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            raw = token.encode("utf-8")
            out.write(struct.pack("<I", len(raw)))
            out.write(raw)
        for name, (ne, dtype, data) in tensors.items():
            raw_name = name.encode("ascii")
            out.write(struct.pack("<3i", len(ne), len(raw_name), dtype))
            out.write(struct.pack(f"<{len(ne)}i", *ne))
            out.write(raw_name)
            out.write(data.astype("<f2" if dtype == F16 else "<f4").tobytes())


if __name__ == "__main__":
    main()
