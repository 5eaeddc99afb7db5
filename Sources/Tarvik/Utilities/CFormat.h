#pragma once
// Number formatting that ignores the process's locale (a desktop under a comma locale must still
// print "1.50"), with NaN always printed as "nan".

#include <string>

// printf-style formatting in the C locale.
std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shortest text that reads back as the value, with ".0" added to a whole number: 0.0, 2.0, 1.5.
std::string shortestDoubleText(double value);

// "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the duration in ms, the runs, the ms per run
// (0 when there are no runs) and the share of fullPipelineMs in percent.
std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs);
