#include "Platform/CoreML/MLModel.h"
#include "Tooling/Npy.h"
