# SPDX-License-Identifier: BSD-3-Clause
# Writes a program's manual page, compressed as Debian installs them:
# cmake -DPROGRAM=... -DARGUMENT=--manual -DOUTPUT=name.1.gz -P manual.cmake
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} detect_leaks=0)
get_filename_component(page "${OUTPUT}" NAME_WLE)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
execute_process(COMMAND "${PROGRAM}" ${ARGUMENT} OUTPUT_FILE "${folder}/${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed: ${result}")
endif()
file(REMOVE "${OUTPUT}")
execute_process(COMMAND gzip -9n "${folder}/${page}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${result}")
endif()
