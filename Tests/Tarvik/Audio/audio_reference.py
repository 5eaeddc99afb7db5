"""Independent references for the engine's audio tests (numpy and scipy only).

resample WAV OUT      the WAV mixed to mono (every channel summed, scaled back to the loudest channel's
                      peak) and taken to 16 kHz with scipy's polyphase resampler, as raw float32.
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


if __name__ == "__main__":
    command, *arguments = sys.argv[1:]
    {"resample": resample}[command](*arguments)
