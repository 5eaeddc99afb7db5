#pragma once
// Rounding to decimal places as the engine reports its figures.

// value x 10^places rounded half away from zero, divided again; all in single precision.
float rounded(float value, int places);
