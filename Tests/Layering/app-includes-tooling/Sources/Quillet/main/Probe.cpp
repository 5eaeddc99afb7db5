#include <QApplication>
#include "Tarvik/Tarvik.h"
#include "Tooling/WhisperTestModel.h"
