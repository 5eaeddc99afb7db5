# Checks that each folder of Sources/ includes only its own headers and those of the layers below it, and that
# Qt appears only in the application. Run by CTest as the `layering` test:
#   cmake -DSOURCE_DIR=<repository> -P cmake/CheckLayering.cmake
#
#   Base          the bottom: nothing of ours
#   QuilletCore   text logic and the shortcut model: Base
#   Platform/*    our layers over Linux: Base and other platform layers; Qt only in the parts named in
#                 qt_platform_parts (the D-Bus portals' clients, the Wayland connection's event-loop hook)
#   PellarCore    engine support: Base, Platform
#   Tarvik        the engine: Base, Platform, PellarCore
#   Quillet       the application: Base, QuilletCore, Platform and Quillet; of the engine (Tarvik, its support
#                 library PellarCore and its model runtime Platform/CoreML) only the front door, Tarvik/Tarvik.h,
#                 in its includes and its link lines alike (it links Tarvik, never PellarCore or PlatformCoreML)
# The developer tooling (tools/Tooling: test models, .npy files) sits above the engine and is never shipped:
# no folder of Sources/ includes its headers or links its target.
# The engine's front door stays narrow: nothing Tarvik/Tarvik.h includes, however deep, is the hub client
# (PellarCore/Hub), the safetensors parser, the tokenizer's implementation (PellarCore/Tokenizer), the engine's
# locks (PellarCore/Concurrency) or its logger (PellarCore/Logging/Logging.h; the level alone is LogLevel.h);
# the engine reaches those from its source files.
#
# Inside Quillet each folder includes, and its targets link, only the folders of the levels below its own:
#   1  DataFolder Identity Prefs Store     the data folder and debug log, the product's names, settings, history,
#      Background DictationPhase           work off the main thread, the bar's phase and notice records
#   2  Theme                               tokens and the desktop's colour scheme
#   3  Primitives                          the interface kit, which of the folders below includes only Theme
#                                          and DictationPhase: it knows nothing of the application
#   4  Hotkey Recorder Paster API          what the controller drives
#      OnDevice LocalWhisper
#   5  Dictation WhisperStatus             the controller, the private model's status
#   6  Bar Hub                             the floating bar, the main window
#   7  Onboarding                          the first-run flow
#   8  DevTools Gallery                    developer modes; rendering to PNG and the component gallery
#   9  main                                the program
# Folders of one level stay apart, except where the code needs the other: Store uses DataFolder, Prefs reads
# the keyring through Background.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayering: pass -DSOURCE_DIR=<repository>")
endif()

set(allowed_Base "Base")
set(allowed_QuilletCore "Base;QuilletCore")
set(allowed_Platform "Base;Platform")
set(allowed_PellarCore "Base;Platform;PellarCore")
set(allowed_Tarvik "Base;Platform;PellarCore;Tarvik")
set(allowed_Quillet "Base;QuilletCore;Platform;Tarvik;Quillet")
set(ours "Base;QuilletCore;Platform;PellarCore;Tarvik;Quillet;Tooling")
# What of Sources/ is the engine, for the application's one way in.
set(engine_headers "Tarvik/;PellarCore/;Platform/CoreML/")
set(frontDoor "Tarvik/Tarvik.h")
# The engine's targets behind its front door, which the application never links itself: Tarvik brings them.
set(engine_inner_targets "PellarCore;PlatformCoreML")

# The Qt-specific parts of Platform: the desktop portals' clients, KDE's global-shortcut client, the command
# receiver and KWin's window report speak D-Bus through QtDBus, and the Wayland connection wakes on the event
# loop's socket notifier. Every other platform file stays free of Qt.
set(qt_platform_parts
  Sources/Platform/Keys/PortalRequest.h Sources/Platform/Keys/PortalRequest.cpp
  Sources/Platform/Keys/PortalShortcuts.h Sources/Platform/Keys/PortalShortcuts.cpp
  Sources/Platform/Keys/ShortcutCommands.h Sources/Platform/Keys/ShortcutCommands.cpp
  Sources/Platform/Keys/KdeShortcuts.h Sources/Platform/Keys/KdeShortcuts.cpp
  Sources/Platform/Wayland/PortalKeyboard.h Sources/Platform/Wayland/PortalKeyboard.cpp
  Sources/Platform/Wayland/PortalClipboard.h Sources/Platform/Wayland/PortalClipboard.cpp
  Sources/Platform/Wayland/KWinWindows.h Sources/Platform/Wayland/KWinWindows.cpp
  Sources/Platform/Wayland/WaylandDesktop.cpp)

set(problems "")
foreach(layer Base QuilletCore Platform PellarCore Tarvik Quillet)
  file(GLOB_RECURSE files "${SOURCE_DIR}/Sources/${layer}/*.h" "${SOURCE_DIR}/Sources/${layer}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z]+)/")
        set(top "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" included "${line}")
        set(engine FALSE)
        foreach(prefix IN LISTS engine_headers)
          string(FIND "${included}" "${prefix}" at)
          if(at EQUAL 0)
            set(engine TRUE)
          endif()
        endforeach()
        if(layer STREQUAL "Quillet" AND engine AND NOT included STREQUAL frontDoor)
          string(APPEND problems "  ${rel}: ${line} (the application includes the engine through ${frontDoor} only)\n")
        elseif(top IN_LIST ours AND NOT top IN_LIST allowed_${layer})
          string(APPEND problems "  ${rel}: ${line} (${layer} may include only: ${allowed_${layer}})\n")
        endif()
      elseif(NOT layer STREQUAL "Quillet" AND NOT rel IN_LIST qt_platform_parts
             AND line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z]+|Qt[A-Za-z]+/)")
        string(APPEND problems "  ${rel}: ${line} (Qt belongs to the application)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The levels inside the application (see above), lowest first, and the pairs of one level that may meet.
set(app_levels
  "DataFolder Identity Prefs Store Background DictationPhase" "Theme" "Primitives"
  "Hotkey Recorder Paster API OnDevice LocalWhisper" "Dictation WhisperStatus" "Bar Hub" "Onboarding"
  "DevTools Gallery" "main")
set(app_level_pairs "Store>DataFolder;Prefs>Background")
# The interface kit knows nothing of the application: of its folders the kit includes only its own, the
# theme's and the bar's state records (DictationPhase), so no piece reads the settings, a service or the
# build's identity.
set(kit_allowed "Primitives;Theme;DictationPhase")
set(level 0)
foreach(folders IN LISTS app_levels)
  math(EXPR level "${level} + 1")
  separate_arguments(folders)
  foreach(folder IN LISTS folders)
    set(level_of_${folder} ${level})
  endforeach()
endforeach()
# True in `result` when Quillet/<from> may use Quillet/<to>; `why` says why not.
function(app_may_use from to result why)
  set(${result} TRUE PARENT_SCOPE)
  if(from STREQUAL to OR NOT DEFINED level_of_${to} OR "${from}>${to}" IN_LIST app_level_pairs)
    return()
  endif()
  if(level_of_${to} GREATER level_of_${from})
    set(${why} "Quillet/${to} sits above Quillet/${from}" PARENT_SCOPE)
    set(${result} FALSE PARENT_SCOPE)
  elseif(level_of_${to} EQUAL level_of_${from})
    set(${why} "Quillet/${from} and Quillet/${to} share a level and stay apart" PARENT_SCOPE)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(GLOB app_folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/Sources/Quillet" "${SOURCE_DIR}/Sources/Quillet/*")
foreach(folder IN LISTS app_folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/Sources/Quillet/${folder}" AND NOT DEFINED level_of_${folder})
    string(APPEND problems "  Sources/Quillet/${folder} (a folder with no level in the application: place it in app_levels)\n")
  endif()
endforeach()
# Which folder defines each of the application's targets, for the link lines below.
file(GLOB app_builds "${SOURCE_DIR}/Sources/Quillet/*/CMakeLists.txt")
foreach(file IN LISTS app_builds)
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(folder "${folder}" NAME)
  file(STRINGS "${file}" definitions REGEX "^[ \t]*add_(library|executable)\\(")
  foreach(line IN LISTS definitions)
    string(REGEX REPLACE "^[ \t]*add_(library|executable)\\([ \t]*([A-Za-z0-9_-]+).*" "\\2" target "${line}")
    set(folder_of_${target} ${folder})
  endforeach()
endforeach()
foreach(folder IN LISTS app_folders)
  file(GLOB_RECURSE files "${SOURCE_DIR}/Sources/Quillet/${folder}/*.h" "${SOURCE_DIR}/Sources/Quillet/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"Quillet/")
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE ".*\"Quillet/([A-Za-z]+)/.*" "\\1" to "${line}")
      app_may_use(${folder} ${to} allowed why)
      if(NOT allowed)
        string(APPEND problems "  ${rel}: ${line} (${why})\n")
      elseif(folder STREQUAL "Primitives" AND NOT to IN_LIST kit_allowed)
        string(APPEND problems "  ${rel}: ${line} (the kit includes only: ${kit_allowed})\n")
      endif()
    endforeach()
  endforeach()
  # Link lines, which may run over several lines: every line from target_link_libraries( to its ) counts.
  if(EXISTS "${SOURCE_DIR}/Sources/Quillet/${folder}/CMakeLists.txt")
    file(STRINGS "${SOURCE_DIR}/Sources/Quillet/${folder}/CMakeLists.txt" lines)
    set(linking FALSE)
    foreach(line IN LISTS lines)
      set(names "${line}")
      if(line MATCHES "target_link_libraries\\(")
        set(linking TRUE)
        string(REGEX REPLACE ".*target_link_libraries\\([ \t]*[A-Za-z0-9_-]+" "" names "${line}")
      endif()
      if(linking)
        string(REGEX MATCHALL "[A-Za-z0-9_-]+" names "${names}")
        foreach(name IN LISTS names)
          if(name IN_LIST engine_inner_targets)
            string(APPEND problems "  Sources/Quillet/${folder}/CMakeLists.txt: ${line} (links ${name}: the application links the engine through Tarvik only)\n")
          elseif(DEFINED folder_of_${name})
            app_may_use(${folder} ${folder_of_${name}} allowed why)
            if(NOT allowed)
              string(APPEND problems "  Sources/Quillet/${folder}/CMakeLists.txt: ${line} (links ${name}: ${why})\n")
            endif()
          endif()
        endforeach()
        if(line MATCHES "\\)")
          set(linking FALSE)
        endif()
      endif()
    endforeach()
  endif()
endforeach()

file(GLOB_RECURSE builds "${SOURCE_DIR}/Sources/*CMakeLists.txt" "${SOURCE_DIR}/Sources/*.cmake")
foreach(file IN LISTS builds)
  file(STRINGS "${file}" links REGEX "(^|[ \t(])Tooling([ \t)]|$)")
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  foreach(line IN LISTS links)
    string(APPEND problems "  ${rel}: ${line} (the developer tooling is not shipped)\n")
  endforeach()
endforeach()

# The include closure of the front door, walked breadth first; `via_<header>` is the way in, for the message.
set(frontDoorShut PellarCore/Hub/ Platform/CoreML/SafeTensors.h PellarCore/Tokenizer/ PellarCore/Concurrency/
                  PellarCore/Logging/Logging.h)
set(queue "")
set(reached "")
if(EXISTS "${SOURCE_DIR}/Sources/${frontDoor}")
  set(queue "${frontDoor}")
  set(reached "${frontDoor}")
  set("via_${frontDoor}" "${frontDoor}")
endif()
while(queue)
  list(POP_FRONT queue header)
  file(STRINGS "${SOURCE_DIR}/Sources/${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" included "${line}")
    set(shut "")
    foreach(prefix IN LISTS frontDoorShut)
      string(FIND "${included}" "${prefix}" at)
      if(at EQUAL 0)
        string(REGEX REPLACE "/$" "" shut "${prefix}")
      endif()
    endforeach()
    if(shut)
      string(APPEND problems "  Sources/${header}: ${line} (the front door ${frontDoor} must not reach ${shut}; "
                             "it is included by way of ${via_${header}})\n")
    elseif(NOT included IN_LIST reached AND EXISTS "${SOURCE_DIR}/Sources/${included}")
      list(APPEND reached "${included}")
      list(APPEND queue "${included}")
      set("via_${included}" "${via_${header}} -> ${included}")
    endif()
  endforeach()
endwhile()

if(problems)
  message(FATAL_ERROR "Includes across the layers:\n${problems}")
endif()
message(STATUS "layering: every include stays within its layer or below")
