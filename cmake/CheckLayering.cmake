# Checks that each folder of Sources/ includes only its own headers and those of the layers below it, and that
# Qt appears only in the application. Run by CTest as the `layering` test:
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayering.cmake
#
#   Base          the bottom: nothing of ours
#   QuilletCore   text logic and the shortcut model: Base
#   Platform/*    our layers over Linux: Base and other platform layers
#   PellarCore    engine support: Base, Platform
#   Tarvik        the engine: Base, Platform, PellarCore
#   Quillet       the application: everything but the tooling; of the engine, only its public header;
#                 its interface kit (Quillet/Primitives) only the kit itself, the theme and the bar's state
# The developer tooling (tools/Tooling: test models, .npy files) sits above the engine and is never shipped:
# no folder of Sources/ includes its headers or links its target.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayering: pass -DSOURCE_DIR=<repository>")
endif()

set(allowed_Base "Base")
set(allowed_QuilletCore "Base;QuilletCore")
set(allowed_Platform "Base;Platform")
set(allowed_PellarCore "Base;Platform;PellarCore")
set(allowed_Tarvik "Base;Platform;PellarCore;Tarvik")
set(allowed_Quillet "Base;QuilletCore;Platform;PellarCore;Tarvik;Quillet")
set(ours "Base;QuilletCore;Platform;PellarCore;Tarvik;Quillet;Tooling")

set(problems "")
foreach(layer Base QuilletCore Platform PellarCore Tarvik Quillet)
  file(GLOB_RECURSE files "${SOURCE_DIR}/Sources/${layer}/*.h" "${SOURCE_DIR}/Sources/${layer}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z]+)/")
        set(top "${CMAKE_MATCH_1}")
        if(top IN_LIST ours AND NOT top IN_LIST allowed_${layer})
          string(APPEND problems "  ${rel}: ${line} (${layer} may include only: ${allowed_${layer}})\n")
        elseif(layer STREQUAL "Quillet" AND top STREQUAL "Tarvik" AND NOT line MATCHES "\"Tarvik/Tarvik\\.h\"")
          string(APPEND problems "  ${rel}: ${line} (the application includes the engine through Tarvik/Tarvik.h)\n")
        endif()
      elseif(NOT layer STREQUAL "Quillet" AND line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z]+|Qt[A-Za-z]+/)")
        string(APPEND problems "  ${rel}: ${line} (Qt belongs to the application)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE builds "${SOURCE_DIR}/Sources/*CMakeLists.txt" "${SOURCE_DIR}/Sources/*.cmake")
foreach(file IN LISTS builds)
  file(STRINGS "${file}" links REGEX "(^|[ \t(])Tooling([ \t)]|$)")
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  foreach(line IN LISTS links)
    string(APPEND problems "  ${rel}: ${line} (the developer tooling is not shipped)\n")
  endforeach()
endforeach()

# The interface kit knows nothing of the application: of its folders the kit includes only its own, the
# theme's and the bar's state records (DictationPhase), so no piece reads the settings, a service or the
# build's identity.
set(kit_allowed "Primitives;Theme;DictationPhase")
file(GLOB_RECURSE kit "${SOURCE_DIR}/Sources/Quillet/Primitives/*.h" "${SOURCE_DIR}/Sources/Quillet/Primitives/*.cpp")
foreach(file IN LISTS kit)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"Quillet/")
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  foreach(line IN LISTS includes)
    if(line MATCHES "\"Quillet/([A-Za-z]+)/" AND NOT CMAKE_MATCH_1 IN_LIST kit_allowed)
      string(APPEND problems "  ${rel}: ${line} (the kit includes only: ${kit_allowed})\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes across the layers:\n${problems}")
endif()
message(STATUS "layering: every include stays within its layer or below")
