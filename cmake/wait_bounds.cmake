# How long CTest lets a test run, and what the fuzzer gives one input,
# before they count as hung: QRV_TEST_TIME_SCALE (a number, 1 when unset)
# stretches each, as it does the tests' own bounds (tests/wait_bounds.py,
# tests/wine/wait_bounds.h). Read when CMake configures, which every make
# target that runs tests does first.
set(QRV_TEST_TIME_SCALE "$ENV{QRV_TEST_TIME_SCALE}")
if(QRV_TEST_TIME_SCALE STREQUAL "")
  set(QRV_TEST_TIME_SCALE 1)
endif()
if(NOT QRV_TEST_TIME_SCALE MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  message(FATAL_ERROR "QRV_TEST_TIME_SCALE=${QRV_TEST_TIME_SCALE}: give a number above 0, such as 2")
endif()
set(_qrv_whole "${CMAKE_MATCH_1}")
# Thousandths: CMake's arithmetic knows integers only.
string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 _qrv_thousandths)
math(EXPR QRV_TEST_TIME_PERMILLE "${_qrv_whole} * 1000 + ${_qrv_thousandths}")
if(QRV_TEST_TIME_PERMILLE EQUAL 0)
  message(FATAL_ERROR "QRV_TEST_TIME_SCALE=${QRV_TEST_TIME_SCALE}: give a number above 0, such as 2")
endif()

# Sets VAR to SECONDS stretched, in whole seconds, at least 1.
function(qrv_wait_bound var seconds)
  math(EXPR scaled "(${seconds} * ${QRV_TEST_TIME_PERMILLE} + 999) / 1000")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()
