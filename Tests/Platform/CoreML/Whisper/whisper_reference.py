#!/usr/bin/python3
"""Independent float64 references for the Whisper model kinds, written with numpy (and scipy's erf).

  whisper_reference.py mel AUDIO.npy MEL_BINS OUT.npy
  whisper_reference.py encoder ENCODER.mlmodelc MEL.npy OUT.npy
  whisper_reference.py decoder DECODER.mlmodelc ENCODER_OUT.npy TOKENS.npy OUT_PREFIX

The decoder runs one causal pass over all tokens at once (no cache) and writes OUT_PREFIX.logits.npy
[n, V], .keys.npy and .values.npy [n, layers*width] (each position's self-attention key and value,
layer-major) and, when the model lists alignment heads, .alignment.npy [n, frames].
"""
import json
import math
import struct
import sys

import numpy as np
from scipy.special import erf

N_FFT = 400
HOP = 160
RATE = 16000


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (header_length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + header_length])
    base = 8 + header_length
    dtypes = {"F32": np.float32, "F16": np.float16, "F64": np.float64, "I32": np.int32}
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        raw = data[base + begin:base + end]
        if info["dtype"] == "BF16":
            halves = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            array = halves.view(np.float32)
        else:
            array = np.frombuffer(raw, dtype=np.dtype(dtypes[info["dtype"]]).newbyteorder("<"))
        array = array.astype(np.float64).reshape(info["shape"])
        if name.endswith(".transposed_weight"):
            # A projection the decoder keeps transposed ([inputs, outputs]): back to the checkpoint's order.
            name, array = name[:-len("transposed_weight")] + "weight", array.T
        tensors[name] = array
    return tensors


def load_model(folder):
    with open(folder + "/model.json") as f:
        manifest = json.load(f)
    return manifest["config"], read_safetensors(folder + "/" + manifest["weights"])


# ---- mel front end -------------------------------------------------------------------------------

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-12) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def mel_filters(n_mels):
    freqs = np.fft.rfftfreq(N_FFT, 1.0 / RATE)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), n_mels + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - freqs[None, :]
    lower = -ramps[:-2] / widths[:-1, None]
    upper = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (edges[2:n_mels + 2] - edges[:n_mels]))[:, None]


def log_mel(audio, n_mels):
    audio = np.asarray(audio, dtype=np.float64)
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    count = 1 + (len(padded) - N_FFT) // HOP
    frames = np.stack([padded[i * HOP:i * HOP + N_FFT] for i in range(count)])
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    power = power[:-1]  # the last frame is dropped
    mel = mel_filters(n_mels) @ power.T
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


# ---- transformer pieces --------------------------------------------------------------------------

def gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, w, prefix):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w[prefix + ".weight"] + w[prefix + ".bias"]


def linear(x, w, prefix, bias=True):
    y = x @ w[prefix + ".weight"].T
    if bias:
        y = y + w[prefix + ".bias"]
    return y


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def attention(q, k, v, heads, mask=None):
    t, d = q.shape
    dh = d // heads
    out = np.zeros_like(q)
    weights = []
    for h in range(heads):
        cols = slice(h * dh, (h + 1) * dh)
        scores = q[:, cols] @ k[:, cols].T / math.sqrt(dh)
        if mask is not None:
            scores = scores + mask
        p = softmax(scores)
        weights.append(p)
        out[:, cols] = p @ v[:, cols]
    return out, weights


def attention_block(x, memory, w, prefix, heads, mask=None):
    """Pre-norm attention over memory (x itself when None); gives the output and per-head weights."""
    h = layer_norm(x, w, prefix + "_layer_norm")
    source = h if memory is None else memory
    q = linear(h, w, prefix + ".q_proj")
    k = linear(source, w, prefix + ".k_proj", bias=False)
    v = linear(source, w, prefix + ".v_proj")
    a, weights = attention(q, k, v, heads, mask)
    return linear(a, w, prefix + ".out_proj"), k, v, weights


def mlp_block(x, w, p):
    h = layer_norm(x, w, p + "final_layer_norm")
    return linear(gelu(linear(h, w, p + "fc1")), w, p + "fc2")


def conv1d(x, weight, bias, stride):
    # x [C_in, T]; weight [C_out, C_in, 3]; padding 1.
    c_in, t = x.shape
    padded = np.pad(x, ((0, 0), (1, 1)))
    t_out = (t - 1) // stride + 1
    out = np.zeros((weight.shape[0], t_out))
    for tap in range(3):
        cols = padded[:, tap:tap + stride * (t_out - 1) + 1:stride]
        out += weight[:, :, tap] @ cols
    return out + bias[:, None]


def encoder(folder, mel):
    config, w = load_model(folder)
    heads = config["heads"]
    x = gelu(conv1d(mel, w["conv1.weight"], w["conv1.bias"], 1))
    x = gelu(conv1d(x, w["conv2.weight"], w["conv2.bias"], 2)).T
    x = x + w["embed_positions.weight"][: x.shape[0]]
    for i in range(config["layers"]):
        p = "layers.%d." % i
        x = x + attention_block(x, None, w, p + "self_attn", heads)[0]
        x = x + mlp_block(x, w, p)
    x = layer_norm(x, w, "layer_norm")
    return x.T  # [D, frames]


def decoder(folder, encoder_out, tokens):
    config, w = load_model(folder)
    heads = config["heads"]
    n = len(tokens)
    memory = encoder_out.T  # [frames, D]
    x = w["embed_tokens.weight"][tokens] + w["embed_positions.weight"][:n]
    causal = np.triu(np.full((n, n), -np.inf), 1)
    keys, values = [], []
    cross_weights = {}
    for i in range(config["layers"]):
        p = "layers.%d." % i
        out, k, v, _ = attention_block(x, None, w, p + "self_attn", heads, causal)
        keys.append(k)
        values.append(v)
        x = x + out
        out, _, _, per_head = attention_block(x, memory, w, p + "encoder_attn", heads)
        for head, weights in enumerate(per_head):
            cross_weights[(i, head)] = weights
        x = x + out
        x = x + mlp_block(x, w, p)
    x = layer_norm(x, w, "layer_norm")
    logits = x @ w["embed_tokens.weight"].T
    result = {"logits": logits, "keys": np.concatenate(keys, axis=1), "values": np.concatenate(values, axis=1)}
    heads_list = config.get("alignmentHeads") or []
    if heads_list:
        result["alignment"] = np.mean([cross_weights[(l, h)] for l, h in heads_list], axis=0)
    return result


def main(argv):
    what = argv[1]
    if what == "mel":
        audio = np.load(argv[2])
        np.save(argv[4], np.ascontiguousarray(log_mel(audio, int(argv[3]))))
    elif what == "encoder":
        mel = np.load(argv[3]).astype(np.float64)
        np.save(argv[4], np.ascontiguousarray(encoder(argv[2], mel.reshape(mel.shape[-3] if mel.ndim == 4 else mel.shape[0], -1))))
    elif what == "decoder":
        enc = np.load(argv[3]).astype(np.float64)
        enc = enc.reshape(enc.shape[1] if enc.ndim == 4 else enc.shape[0], -1)
        tokens = np.load(argv[4]).astype(np.int64).reshape(-1)
        for name, array in decoder(argv[2], enc, tokens).items():
            np.save("%s.%s.npy" % (argv[5], name), np.ascontiguousarray(array))
    else:
        raise SystemExit("unknown reference: " + what)


if __name__ == "__main__":
    main(sys.argv)
