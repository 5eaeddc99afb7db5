#!/usr/bin/python3
"""numpy references for the text-decoding tests.

  text_reference.py logits SEED VOCABULARY TIME_TOKEN OUT_PREFIX
      Writes OUT_PREFIX.rows.npy: float16 logits rows [rows, V] (random, with suppressed entries and
      ties), .draws.npy: float32 uniform draws, one per row, and .expected.npy: float64 [rows, 9]:
        timestamps' log-sum-exp and best text log-probability (each rounded to float16), whether the
        first exceeds the second, the arg-max and its log-probability, and, at temperature 0.7 with
        top-k 5, the token drawn and its log-probability, with temperature 1.3 and top-k 1 the token
        and its log-probability.
  text_reference.py dtw SEED OUT_PREFIX
      Writes OUT_PREFIX.matrix.npy [N, M] float16 and OUT_PREFIX.path.npy [2, P] int64 (text
      indices, then time indices): the path that collects the most weight, ties going left, then up.
  text_reference.py greedy DECODER.mlmodelc ENCODER_OUT.npy PROMPT.npy STEPS OUT.npy
      Greedy decoding by full causal passes over the growing sequence (no cache): STEPS more tokens.
"""
import os
import sys

import numpy as np


def log_softmax32(row, temperature=1.0):
    # The sampler keeps its temperature in half precision.
    x = row.astype(np.float32) / np.float32(np.float16(temperature))
    finite = x[np.isfinite(x)]
    m = finite.max()
    return x - (m + np.log(np.exp(x - m).astype(np.float32).sum(dtype=np.float64)).astype(np.float32))


def draw(row, temperature, top_k, r):
    logp = log_softmax32(row, temperature)
    order = [int(i) for i in np.lexsort((np.arange(len(row)), -logp))[:top_k]]
    probs = np.exp(logp[order].astype(np.float64)).astype(np.float32)
    threshold = np.float32(probs.sum(dtype=np.float32) * np.float32(r))
    cumulative = np.cumsum(probs, dtype=np.float32)
    chosen = next((j for j in range(len(order)) if cumulative[j] >= threshold), 0)
    return order[chosen], float(logp[order[chosen]])


def logits(seed, vocabulary, time_token, prefix):
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(12):
        row = rng.normal(0, 3, vocabulary)
        if k % 3 == 1:
            row[time_token:] += 4  # timestamps likely as a whole
        if k % 4 == 2:
            row[rng.integers(0, vocabulary, 2000)] = -np.inf
        if k == 5:
            row[:] = -np.inf
            row[[7, 300]] = 3.0
            row[time_token + 3] = 3.0  # the timestamps' total ties the best text token
        if k == 6:
            row[:] = -np.inf
            row[123] = 1.0
        rows.append(row.astype(np.float16))
    rows = np.array(rows)
    draws = rng.random(len(rows)).astype(np.float32)
    expected = []
    for row, r in zip(rows, draws):
        all_logp = log_softmax32(row)
        with np.errstate(divide="ignore"):
            ts = all_logp[time_token:]
            ts_finite = ts[np.isfinite(ts)]
            lse = np.float16(np.log(np.exp(ts_finite.astype(np.float64)).sum())) if len(ts_finite) else np.float16(-np.inf)
        best_text = np.float16(all_logp[:time_token].max())
        arg = int(np.argmax(row.astype(np.float32)))
        warm = draw(row, 0.7, 5, r)
        one = draw(row, 1.3, 1, r)
        expected.append([float(lse), float(best_text), float(lse > best_text), arg, float(all_logp[arg]),
                         warm[0], warm[1], one[0], one[1]])
    np.save(prefix + ".rows.npy", rows)
    np.save(prefix + ".draws.npy", draws)
    np.save(prefix + ".expected.npy", np.array(expected, dtype=np.float64))


def dtw(seed, prefix):
    rng = np.random.default_rng(seed)
    n, m = 9, 40
    x = rng.random((n, m)).astype(np.float16)
    x[3, 10:14] = 1  # ties
    cost = np.full((n + 1, m + 1), np.inf)
    trace = -np.ones((n + 1, m + 1), dtype=np.int64)
    cost[0, 0] = 0
    trace[0, 1:] = 2
    trace[1:, 0] = 1
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            v = float(x[i - 1, j - 1])
            d, u, l = cost[i - 1, j - 1] - v, cost[i - 1, j] - v, cost[i, j - 1] - v
            if d < u and d < l:
                cost[i, j], trace[i, j] = d, 0
            elif u < d and u < l:
                cost[i, j], trace[i, j] = u, 1
            else:
                cost[i, j], trace[i, j] = l, 2
    i, j = n, m
    text, time = [], []
    while i >= 1 or j > 0:
        text.append(i - 1)
        time.append(j - 1)
        t = trace[i, j]
        if t == 0:
            i, j = i - 1, j - 1
        elif t == 1:
            i -= 1
        else:
            j -= 1
    np.save(prefix + ".matrix.npy", x)
    np.save(prefix + ".path.npy", np.array([text[::-1], time[::-1]], dtype=np.int64))


def greedy(folder, encoder_out, prompt, steps, out):
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sys.path.insert(0, os.path.join(tests, "Platform", "CoreML", "Whisper"))  # the model kinds' own reference
    import whisper_reference

    enc = np.load(encoder_out).astype(np.float64)
    enc = enc.reshape(enc.shape[1] if enc.ndim == 4 else enc.shape[0], -1)  # [D, frames]
    tokens = [int(t) for t in np.load(prompt).reshape(-1)]
    for _ in range(steps):
        logits = whisper_reference.decoder(folder, enc, np.array(tokens, dtype=np.int64))["logits"]
        # The model hands its logits over in half precision; the first of equal values wins.
        tokens.append(int(np.argmax(logits[-1].astype(np.float16))))
    np.save(out, np.array(tokens, dtype=np.int64))


def main(argv):
    if argv[1] == "logits":
        logits(int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
    elif argv[1] == "dtw":
        dtw(int(argv[2]), argv[3])
    elif argv[1] == "greedy":
        greedy(argv[2], argv[3], argv[4], int(argv[5]), argv[6])
    else:
        raise SystemExit("unknown reference " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
