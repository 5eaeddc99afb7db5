#pragma once
// Number formatting that ignores the process's locale (a desktop under a comma locale must still
// print "1.50"), with NaN always printed as "nan".

#include "PellarCore/Logging/FormatC.h"

#include <string>

// The shortest text that reads back as the value, with ".0" added to a whole number: 0.0, 2.0, 1.5.
std::string shortestDoubleText(double value);
// The same for a 32-bit float, shortest as a float: 0.1f gives 0.1.
std::string shortestFloatText(float value);

