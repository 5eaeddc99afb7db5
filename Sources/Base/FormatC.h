#pragma once
// Number formatting that ignores the process's locale: a desktop under a comma locale (setlocale() made
// by Qt at start-up) must still print "1.50", never "1,50". NaN always prints as "nan", never "-nan".

#include <string>

// printf-style formatting in the C locale.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shortest text that reads back as the value, with ".0" added to a whole number: 0.0, 2.0, 1.5.
std::string shortestDoubleText(double value);
// The same for a 32-bit float, shortest as a float: 0.1f gives 0.1.
std::string shortestFloatText(float value);
