#pragma once
// The engine logger's levels, on their own for the records that name one (the engine's configuration)
// without the logger itself; Logging::LogLevel is this type.

enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
