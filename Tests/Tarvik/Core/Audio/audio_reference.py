"""Independent references for the engine's audio tests (numpy and scipy only).

resample WAV OUT      the WAV mixed to mono (every channel summed, scaled back to the loudest channel's
                      peak) and taken to 16 kHz with scipy's polyphase resampler, as raw float32.
frames RAW LENGTH OVERLAP THRESHOLD OUT
                      per-frame decisions of raw float32 samples: frame i covers [i*LENGTH,
                      i*LENGTH+LENGTH+OVERLAP), active when THRESHOLD < its root mean square (in
                      double, rounded to float32);
                      written as a line of 0 and 1, then a line of each frame's level minus the threshold.
"""
import sys
from math import gcd

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly


def resample(wav_path, out_path):
    rate, data = wavfile.read(wav_path)
    x = data.astype(np.float32)
    if data.dtype == np.int16:
        x = x / 32768.0
    if x.ndim == 2:
        peak = np.max(np.abs(x), axis=0).max()
        mixed = x.sum(axis=1)
        x = mixed * (peak / max(np.abs(mixed).max(), 1e-4))
    g = gcd(16000, rate)
    y = resample_poly(x.astype(np.float64), 16000 // g, rate // g)
    y.astype(np.float32).tofile(out_path)


def frames(raw_path, length, overlap, threshold, out_path):
    x = np.fromfile(raw_path, dtype=np.float32)
    length, overlap, threshold = int(length), int(overlap), np.float32(threshold)
    count = -(-len(x) // length)
    levels = []
    for i in range(count):
        frame = x[i * length:min(i * length + length + overlap, len(x))].astype(np.float64)
        levels.append(np.float32(np.sqrt(np.mean(frame * frame))))
    with open(out_path, "w") as out:
        out.write("".join("1" if threshold < level else "0" for level in levels) + "\n")
        out.write(" ".join(repr(float(level - threshold)) for level in levels) + "\n")


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    {"resample": resample, "frames": frames}[command](*arguments)
