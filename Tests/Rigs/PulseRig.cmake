# CTest fixture "pulse": a private PulseAudio daemon with a USB and a built-in virtual microphone
# (see pulse-rig.sh). Tests that record use
#   quillet_test(... FIXTURES pulse RESOURCE_LOCK pulse ENVIRONMENT ${QUILLET_PULSE_RIG_ENVIRONMENT})
# and find the daemon through Tests/Rigs/PulseRig.h. RESOURCE_LOCK keeps one test at a time on the
# microphones, so no test hears another's speech.
set(QUILLET_PULSE_RIG_ENV ${CMAKE_BINARY_DIR}/Tests/pulse-rig.env)
set(QUILLET_PULSE_RIG_ENVIRONMENT QUILLET_PULSE_RIG=${QUILLET_PULSE_RIG_ENV})
add_test(NAME pulse_rig_start COMMAND ${CMAKE_CURRENT_LIST_DIR}/pulse-rig.sh start ${QUILLET_PULSE_RIG_ENV})
set_tests_properties(pulse_rig_start PROPERTIES FIXTURES_SETUP pulse TIMEOUT 60 LABELS "platform;app")
add_test(NAME pulse_rig_stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/pulse-rig.sh stop ${QUILLET_PULSE_RIG_ENV})
set_tests_properties(pulse_rig_stop PROPERTIES FIXTURES_CLEANUP pulse TIMEOUT 30 LABELS "platform;app")
