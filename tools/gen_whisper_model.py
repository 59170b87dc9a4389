#!/usr/bin/env python3
"""Writes a ggml whisper model file that transcribes any audio as a fixed text.

No trained speech weights are available to the test suite, so tests and
benchmarks use model files made by this tool. The file has the real layout and
real dimensions, so whisper.cpp loads it and runs its full encoder and decoder
over it, but the weights are arranged so that greedy decoding always follows
one chain of tokens:

    SOT -> <|t0|> -> word tokens -> <|t1|> [-> <|t2|> -> words -> <|t3|> ...] -> EOT

How the chain is built:
- the encoder is all zeros, so the audio has no influence;
- the decoder is zero except the token embeddings, the first block's MLP and
  the final norm. Every token of the chain gets its own unit vector as
  embedding; the MLP maps the unit vector of a token to a large multiple of
  the unit vector of its successor; after the final norm the tied output
  projection gives the successor a logit near 30 and every other token a
  logit near 0;
- attention contributes nothing (zero norms give zero queries, keys and
  values), so the next token depends on the current token only. Every token
  of the chain must therefore be distinct: a repeated word gets a vocab entry
  of its own with the same text, and timestamps must strictly increase.

Layout (little endian): magic, 11 hparams, mel filters, vocab, then tensors as
(n_dims, name length, type, ne[], name, data) until the end of the file.
Matrices and convolution kernels are F16; biases, norms and positional
embeddings F32.

Standard library only.
"""

import argparse
import math
import struct
import sys

MAGIC = 0x67676D6C
N_VOCAB = 51864          # English-only id layout
TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_BEG = 50363        # first timestamp token (0.00 s)
SECONDS_PER_TIMESTAMP = 0.02
MAX_INITIAL_TIMESTAMP = 1.0
N_MELS = 80
N_FFT = 201
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
TYPE_F32 = 0
TYPE_F16 = 1
TARGET_LOGIT = 30.0
SUCCESSOR_GAIN = 10.0    # size of the successor's component after the MLP

DIMS = {
    # name: (state, heads, audio layers, text layers)
    "tiny": (64, 1, 1, 1),
    "tiny128": (128, 2, 1, 1),
    "base.en": (512, 8, 6, 6),
}


class Tensor:
    """A zero-filled tensor whose elements can be set one by one."""

    def __init__(self, name, ne, ttype):
        self.name = name
        self.ne = list(ne)
        self.ttype = ttype
        count = 1
        for n in ne:
            count *= n
        self.count = count
        self.width = 2 if ttype == TYPE_F16 else 4
        self.data = bytearray(count * self.width)

    def set(self, index, value):
        fmt = "<e" if self.ttype == TYPE_F16 else "<f"
        struct.pack_into(fmt, self.data, index * self.width, value)

    def fill(self, value):
        fmt = "<e" if self.ttype == TYPE_F16 else "<f"
        self.data = bytearray(struct.pack(fmt, value) * self.count)

    def write(self, out):
        name = self.name.encode()
        out.write(struct.pack("<iii", len(self.ne), len(name), self.ttype))
        out.write(struct.pack("<" + "i" * len(self.ne), *self.ne))
        out.write(name)
        out.write(self.data)


def timestamp_token(seconds):
    return TOKEN_BEG + int(round(seconds / SECONDS_PER_TIMESTAMP))


def build_chain(segments):
    """Returns (vocab strings, token chain from SOT to EOT)."""
    vocab = [" "]  # whisper.cpp looks this token up to suppress blanks
    chain = [TOKEN_SOT]
    last_ts = None
    for start, end, text in segments:
        t0, t1 = timestamp_token(start), timestamp_token(end)
        if last_ts is None and start > MAX_INITIAL_TIMESTAMP:
            raise ValueError("the first segment must start at or before %.1f s" % MAX_INITIAL_TIMESTAMP)
        if (last_ts is not None and t0 <= last_ts) or t1 <= t0:
            raise ValueError("timestamps must strictly increase (in steps of 0.02 s)")
        words = text.split()
        if not words:
            raise ValueError("a segment needs at least one word")
        chain.append(t0)
        for word in words:
            vocab.append(" " + word)
            chain.append(len(vocab) - 1)
        chain.append(t1)
        last_ts = t1
    chain.append(TOKEN_EOT)
    if len(vocab) >= TOKEN_EOT:
        raise ValueError("too many words")
    return vocab, chain


def layer_norm_of_sum(n, a, b):
    """Layer norm (no affine) of a*e_i + b*e_j in n dimensions: value at j."""
    mean = (a + b) / n
    var = ((a - mean) ** 2 + (b - mean) ** 2 + (n - 2) * mean * mean) / n
    return (b - mean) / math.sqrt(var + 1e-5)


def generate(path, dims, segments):
    state, heads, audio_layers, text_layers = DIMS[dims]
    vocab, chain = build_chain(segments)
    if len(chain) > state:
        raise ValueError("%d chain tokens do not fit %d dimensions; use larger dims" % (len(chain), state))
    if len(chain) - 1 > 4 * state:
        raise ValueError("too many transitions for the MLP")
    slot = {token: i for i, token in enumerate(chain)}

    tensors = []

    def tensor(name, ne, ttype):
        t = Tensor(name, ne, ttype)
        tensors.append(t)
        return t

    wtype = TYPE_F16
    # Encoder: all zero, so the audio cannot influence the decoder.
    tensor("encoder.positional_embedding", (state, N_AUDIO_CTX), TYPE_F32)
    tensor("encoder.conv1.weight", (3, N_MELS, state), TYPE_F16)
    tensor("encoder.conv1.bias", (1, state), TYPE_F32)
    tensor("encoder.conv2.weight", (3, state, state), TYPE_F16)
    tensor("encoder.conv2.bias", (1, state), TYPE_F32)
    tensor("encoder.ln_post.weight", (state,), TYPE_F32)
    tensor("encoder.ln_post.bias", (state,), TYPE_F32)
    for i in range(audio_layers):
        p = "encoder.blocks.%d." % i
        tensor(p + "mlp_ln.weight", (state,), TYPE_F32)
        tensor(p + "mlp_ln.bias", (state,), TYPE_F32)
        tensor(p + "mlp.0.weight", (state, 4 * state), wtype)
        tensor(p + "mlp.0.bias", (4 * state,), TYPE_F32)
        tensor(p + "mlp.2.weight", (4 * state, state), wtype)
        tensor(p + "mlp.2.bias", (state,), TYPE_F32)
        tensor(p + "attn_ln.weight", (state,), TYPE_F32)
        tensor(p + "attn_ln.bias", (state,), TYPE_F32)
        tensor(p + "attn.query.weight", (state, state), wtype)
        tensor(p + "attn.query.bias", (state,), TYPE_F32)
        tensor(p + "attn.key.weight", (state, state), wtype)
        tensor(p + "attn.value.weight", (state, state), wtype)
        tensor(p + "attn.value.bias", (state,), TYPE_F32)
        tensor(p + "attn.out.weight", (state, state), wtype)
        tensor(p + "attn.out.bias", (state,), TYPE_F32)

    # Decoder.
    tensor("decoder.positional_embedding", (state, N_TEXT_CTX), TYPE_F32)
    embedding = tensor("decoder.token_embedding.weight", (state, N_VOCAB), wtype)
    for token, s in slot.items():
        embedding.set(token * state + s, 1.0)

    # Final norm: the input is e_current + GAIN * e_successor; scale it so
    # that the successor's logit (its embedding is a unit vector) is ~30.
    at_successor = layer_norm_of_sum(state, 1.0, SUCCESSOR_GAIN)
    final_norm = tensor("decoder.ln.weight", (state,), TYPE_F32)
    final_norm.fill(TARGET_LOGIT / at_successor)
    tensor("decoder.ln.bias", (state,), TYPE_F32)

    # Layer norm of a unit vector: sqrt(n-1) at the hot dimension and
    # -1/sqrt(n-1) elsewhere. A hidden unit per transition fires only at its
    # source's hot dimension (the bias pushes every cold input far below
    # zero, where GELU is ~0) and writes GAIN into the successor's dimension.
    hot = math.sqrt(state - 1)
    threshold = hot / 2.0
    for i in range(text_layers):
        p = "decoder.blocks.%d." % i
        mlp_ln_w = tensor(p + "mlp_ln.weight", (state,), TYPE_F32)
        tensor(p + "mlp_ln.bias", (state,), TYPE_F32)
        mlp0_w = tensor(p + "mlp.0.weight", (state, 4 * state), wtype)
        mlp0_b = tensor(p + "mlp.0.bias", (4 * state,), TYPE_F32)
        mlp2_w = tensor(p + "mlp.2.weight", (4 * state, state), wtype)
        tensor(p + "mlp.2.bias", (state,), TYPE_F32)
        if i == 0:
            mlp_ln_w.fill(1.0)
            for unit in range(len(chain) - 1):
                source, target = slot[chain[unit]], slot[chain[unit + 1]]
                mlp0_w.set(unit * state + source, 1.0)
                mlp0_b.set(unit, -threshold)
                mlp2_w.set(target * 4 * state + unit, SUCCESSOR_GAIN / (hot - threshold))
        for part in ("attn", "cross_attn"):
            tensor(p + part + "_ln.weight", (state,), TYPE_F32)
            tensor(p + part + "_ln.bias", (state,), TYPE_F32)
            tensor(p + part + ".query.weight", (state, state), wtype)
            tensor(p + part + ".query.bias", (state,), TYPE_F32)
            tensor(p + part + ".key.weight", (state, state), wtype)
            tensor(p + part + ".value.weight", (state, state), wtype)
            tensor(p + part + ".value.bias", (state,), TYPE_F32)
            tensor(p + part + ".out.weight", (state, state), wtype)
            tensor(p + part + ".out.bias", (state,), TYPE_F32)

    with open(path, "wb") as out:
        out.write(struct.pack("<I", MAGIC))
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, state, heads, audio_layers,
                              N_TEXT_CTX, state, heads, text_layers, N_MELS, 1))
        out.write(struct.pack("<ii", N_MELS, N_FFT))
        out.write(bytes(4 * N_MELS * N_FFT))
        out.write(struct.pack("<i", len(vocab)))
        for word in vocab:
            data = word.encode("utf-8")
            out.write(struct.pack("<I", len(data)))
            out.write(data)
        for t in tensors:
            t.write(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True, help="model file to write")
    parser.add_argument("--dims", choices=sorted(DIMS), default="tiny",
                        help="tiny for tests, base.en for a realistic workload")
    parser.add_argument("--text", help="the transcript of a single segment")
    parser.add_argument("--start", type=float, default=0.0, help="start of --text in seconds")
    parser.add_argument("--end", type=float, default=2.0, help="end of --text in seconds")
    parser.add_argument("--segment", nargs=3, action="append", metavar=("START", "END", "TEXT"),
                        help="a segment; repeat for several (instead of --text)")
    args = parser.parse_args(argv)

    if args.segment and args.text is not None:
        parser.error("use either --text or --segment")
    if args.segment:
        segments = [(float(s), float(e), t) for s, e, t in args.segment]
    elif args.text is not None:
        segments = [(args.start, args.end, args.text)]
    else:
        parser.error("give --text or --segment")
    try:
        generate(args.out, args.dims, segments)
    except ValueError as error:
        print("gen_whisper_model: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
