# A packer's PC on a bad day: a clock stepped back, a full disk.
# The wall clock is moved by libfaketime for this process alone, through a
# file it reads before every time call; the monotonic clock stays the system's.
find_file(ZELVIK_LIBFAKETIME libfaketime.so.1 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime
    NO_DEFAULT_PATH)
if(NOT ZELVIK_LIBFAKETIME)
    # Left to fail in the test with its reason, never skipped.
    set(ZELVIK_LIBFAKETIME "libfaketime.so.1-not-installed")
endif()
set(_clock_file "${CMAKE_CURRENT_BINARY_DIR}/clock_step.faketime")
file(WRITE "${_clock_file}" "+0\n")
# Not in the sanitizer trees: libfaketime and the sanitizers' runtime both
# take over the time calls, and their starts can wait on each other for good
# ("Unexpected recursive calls to clock_gettime()", then a hang). The
# duplicate filter itself runs under ASan in test_websocket_messages.
if(NOT ZELVIK_SANITIZE)
    zelvik_add_qtest(test_clock_step bad_day/test_clock_step.cpp
        ENV "LD_PRELOAD=${ZELVIK_LIBFAKETIME}" "FAKETIME_TIMESTAMP_FILE=${_clock_file}" "FAKETIME_NO_CACHE=1"
            "FAKETIME_DONT_FAKE_MONOTONIC=1")
endif()

# A full disk: a 1 MiB tmpfs of the test's own in a private mount namespace
# (root, as CI runs), filled to the last byte by the test.
zelvik_add_qtest(test_full_disk bad_day/test_full_disk.cpp
    WRAPPER bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/in-mountns.sh 1m)
