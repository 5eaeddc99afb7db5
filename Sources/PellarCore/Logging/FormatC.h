#pragma once
// printf-style formatting that always uses the C locale ("1.50", never "1,50"), whatever
// setlocale() the embedding application made. NaN always prints as "nan", never "-nan".

#include <string>

std::string formatC(const char* format, ...) __attribute__((format(printf, 1, 2)));
