#include "PellarCore/Tokenizer/TokenizerWrapper.h"
