# Small helpers shared by every CMakeLists of the project.

# Adds every direct sub-folder of the current source folder that has a CMakeLists.txt, in name order.
# New targets only need a folder with a CMakeLists.txt; no central list to edit.
function(quillet_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Removes the symbolic links below <dir> other than <keep>, without following any.
function(quillet_remove_other_links dir keep)
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${entry})
      if(NOT entry STREQUAL keep)
        file(REMOVE ${entry})
      endif()
    elseif(IS_DIRECTORY ${entry})
      quillet_remove_other_links(${entry} ${keep})
    endif()
  endforeach()
endfunction()

# quillet_export_headers(<target>)
# Puts the headers of the current source folder (and its sub-folders) on the include path of <target> and of
# whatever links it, under their path below Sources/ ("Platform/Http/Http.h"), and nothing else: a target that
# does not link this one cannot include its headers. Each target sees a folder of its own in the build tree
# holding one link to its source folder; a link left there by a folder that has moved is removed, so a
# build folder that is reused sees only what a fresh one does.
function(quillet_export_headers target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/Sources ${CMAKE_CURRENT_SOURCE_DIR})
  set(view ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${view}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  quillet_remove_other_links(${view} ${view}/${folder})
  if(NOT EXISTS ${view}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${view}/${folder} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${view})
  else()
    target_include_directories(${target} PUBLIC ${view})
  endif()
endfunction()

# quillet_test(<name> LABEL <label> SOURCES ... LIBS ... [ENVIRONMENT ...] [FIXTURES ...] [RESOURCE_LOCK ...]
#              [KEYRING_GROUPS ...] [SANITIZE])
# One GoogleTest executable, its cases registered with CTest under the given label. Every test links
# Tests/Support's TestSupport (the temporary folder) and sees Tests/ on its include path.
# FIXTURES names CTest fixtures (a running Xvfb, PulseAudio daemon...) the cases require.
# RESOURCE_LOCK names resources the cases must not share with another running case (one X server's
# keyboard, for instance).
# KEYRING_GROUPS names test suites that each run, as one CTest test, against a private unlocked
# gnome-keyring on a private session bus (Tests/Support/with-keyring.sh); they are labelled "keyring" too.
# SANITIZE puts the cases in the sanitizer pass of scripts/test.sh: they are labelled "sanitize" too, and the
# target "sanitize-tests" (Tests/CMakeLists.txt) builds the executable.
function(quillet_test name)
  cmake_parse_arguments(T "SANITIZE" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;FIXTURES;RESOURCE_LOCK;KEYRING_GROUPS"
                        ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "quillet_test(${name}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} TestSupport GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels ${T_LABEL})
  if(T_SANITIZE)
    if(T_KEYRING_GROUPS)
      message(FATAL_ERROR "quillet_test(${name}): the sanitizer pass runs no keyring suites")
    endif()
    list(APPEND labels sanitize)
    add_dependencies(sanitize-tests ${name})
  endif()
  if(NOT T_KEYRING_GROUPS)
    # The discovered cases get their properties through a generated script, where a list value (two
    # fixtures, several variables) would fall apart into names and values: those are set by a script of
    # our own that ctest reads after the list of cases.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)\n")
    foreach(pair IN ITEMS "LABELS;labels" "ENVIRONMENT;T_ENVIRONMENT" "FIXTURES_REQUIRED;T_FIXTURES"
                          "RESOURCE_LOCK;T_RESOURCE_LOCK")
      list(GET pair 0 property)
      list(GET pair 1 variable)
      if(${variable})
        file(APPEND ${script} "  set_tests_properties(\"\${test}\" PROPERTIES ${property} [==[${${variable}}]==])\n")
      endif()
    endforeach()
    file(APPEND ${script} "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    return()
  endif()
  foreach(group IN LISTS T_KEYRING_GROUPS)
    set(test ${name}.${group})
    add_test(NAME ${test}
             COMMAND ${PROJECT_SOURCE_DIR}/Tests/Support/with-keyring.sh $<TARGET_FILE:${name}> --gtest_filter=${group}.*)
    # One property at a time: a list value (two fixtures, several variables) stays one value.
    set_property(TEST ${test} PROPERTY LABELS ${T_LABEL} keyring)
    set_property(TEST ${test} PROPERTY TIMEOUT ${T_TIMEOUT})
    foreach(pair IN ITEMS "ENVIRONMENT;T_ENVIRONMENT" "FIXTURES_REQUIRED;T_FIXTURES" "RESOURCE_LOCK;T_RESOURCE_LOCK")
      list(GET pair 0 property)
      list(GET pair 1 variable)
      if(${variable})
        set_property(TEST ${test} PROPERTY ${property} ${${variable}})
      endif()
    endforeach()
  endforeach()
endfunction()

# quillet_script_fixture(<fixture> <script> <argument> <start timeout>)
# A CTest fixture run by a script of Tests/Support: "<script> start <argument>" before the tests that
# require <fixture>, "<script> stop <argument>" after them.
function(quillet_script_fixture fixture script argument timeout)
  set(script ${PROJECT_SOURCE_DIR}/Tests/Support/${script})
  add_test(NAME ${fixture}.start COMMAND ${script} start ${argument})
  add_test(NAME ${fixture}.stop COMMAND ${script} stop ${argument})
  set_tests_properties(${fixture}.start PROPERTIES FIXTURES_SETUP ${fixture} LABELS platform TIMEOUT ${timeout})
  set_tests_properties(${fixture}.stop PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS platform TIMEOUT 30)
endfunction()

# quillet_xvfb_fixture(<fixture>)
# A private Xvfb started before the tests that require <fixture> and killed after them. Sets
# <fixture>_DISPLAY_FILE in the caller's scope: the file that holds the server's display (":N") once it runs.
# Give those tests RESOURCE_LOCK <fixture> too: they share one keyboard and one input focus.
function(quillet_xvfb_fixture fixture)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture}-xvfb)
  quillet_script_fixture(${fixture} xvfb.sh ${dir} 90)
  set(${fixture}_DISPLAY_FILE ${dir}/display PARENT_SCOPE)
endfunction()

# quillet_pulse_fixture(<fixture>)
# A private PulseAudio daemon with a USB and a built-in virtual microphone (Tests/Support/pulse-rig.sh),
# started before the tests that require <fixture> and stopped after them. Sets <fixture>_ENVIRONMENT in
# the caller's scope: give it to those tests as ENVIRONMENT, and Tests/Support/PulseRig.h finds the daemon.
# Give them RESOURCE_LOCK <fixture> too: they share the microphones, and one test's speech must not reach
# another's recording.
function(quillet_pulse_fixture fixture)
  set(env ${CMAKE_CURRENT_BINARY_DIR}/${fixture}-pulse.env)
  quillet_script_fixture(${fixture} pulse-rig.sh ${env} 120)
  set(${fixture}_ENVIRONMENT QUILLET_PULSE_RIG=${env} PARENT_SCOPE)
endfunction()

# quillet_desktop_fixture(<fixture> [<name>])
# Without <name>: a whole private X11 desktop (Tests/Support/desktop.sh): Xvfb with the openbox window manager, a
# private session bus with an unlocked gnome-keyring and the accessibility bus switched on, and a GTK application
# open in the background. With <name> (kde5, gnome43, sway, gnome48, plasma6): that real Wayland desktop
# (Tests/Support/desktops/<name>.sh, whose README gives what it offers), and the tests that require <fixture>
# are labelled desktop-<name> too; where the desktop's script is missing, no fixture is made and <fixture>_MISSING
# is set (those tests then run without it and skip, saying so). Started before the tests that require <fixture>
# and ended after them. Sets <fixture>_DISPLAY_FILE as quillet_xvfb_fixture does (XWayland's, for a Wayland
# desktop), <fixture>_ENVIRONMENT (give it to those tests as ENVIRONMENT; their KEYRING_GROUPS then run on the
# desktop's session bus; Tests/Support/Desktop.h or RealDesktop.h finds the desktop) and <fixture>_LABEL.
# Give them RESOURCE_LOCK <fixture> too: they share one keyboard and one input focus.
function(quillet_desktop_fixture fixture)
  set(name ${ARGV1})
  if(NOT name)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture}-desktop)
    quillet_script_fixture(${fixture} desktop.sh ${dir} 180)
    set(${fixture}_DISPLAY_FILE ${dir}/display PARENT_SCOPE)
    set(${fixture}_ENVIRONMENT QUILLET_TEST_DISPLAY_FILE=${dir}/display QUILLET_TEST_DESKTOP=${dir} PARENT_SCOPE)
    set(${fixture}_LABEL "" PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture}-${name})
  set(${fixture}_LABEL desktop-${name} PARENT_SCOPE)
  set(${fixture}_DISPLAY_FILE ${dir}/display PARENT_SCOPE)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/Tests/Support/desktops/${name}.sh)
    set(${fixture}_MISSING TRUE PARENT_SCOPE)
    set(${fixture}_ENVIRONMENT QUILLET_TEST_DESKTOP_NAME=${name} PARENT_SCOPE)
    return()
  endif()
  set(${fixture}_MISSING FALSE PARENT_SCOPE)
  quillet_script_fixture(${fixture} desktops/${name}.sh ${dir} 240)
  set_property(TEST ${fixture}.start ${fixture}.stop APPEND PROPERTY LABELS desktop-${name})
  # Two fixtures of one desktop start one after the other: two of its compositors starting at once take each
  # other's X display.
  set_property(TEST ${fixture}.start APPEND PROPERTY RESOURCE_LOCK desktop-start-${name})
  if(name MATCHES "^(gnome48|plasma6)$")
    # Debian 13's desktops run from a root built once in the build folder (Tests/TrixieDesktops): building it
    # takes minutes, longer than a desktop's start may.
    set_tests_properties(${fixture}.start PROPERTIES FIXTURES_REQUIRED TrixieRoot
                         ENVIRONMENT QUILLET_TRIXIE_ROOT=${CMAKE_BINARY_DIR}/trixie-root)
  endif()
  set(${fixture}_ENVIRONMENT QUILLET_TEST_DISPLAY_FILE=${dir}/display QUILLET_TEST_DESKTOP=${dir}
      QUILLET_TEST_DESKTOP_NAME=${name} PARENT_SCOPE)
endfunction()

# quillet_wayland_fixture(<fixture>)
# A private headless Wayland desktop (Tests/Support/wayland.sh): sway with XWayland, run as an unprivileged user,
# whose key bindings reach the tests through a relay. Started before the tests that require <fixture> and ended
# after them. Sets <fixture>_ENVIRONMENT in the caller's scope: give it to those tests as ENVIRONMENT, and
# Tests/Support/Wayland.h finds the compositor, its XWayland display and the relay, and opens native Wayland
# fields on it (XvfbTest.h finds XWayland as its display). Give them RESOURCE_LOCK <fixture> too: they share one keyboard, one focus and the bindings.
function(quillet_wayland_fixture fixture)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture}-wayland)
  quillet_script_fixture(${fixture} wayland.sh ${dir} 180)
  set(${fixture}_ENVIRONMENT QUILLET_TEST_WAYLAND=${dir} QUILLET_TEST_DISPLAY_FILE=${dir}/display PARENT_SCOPE)
endfunction()
