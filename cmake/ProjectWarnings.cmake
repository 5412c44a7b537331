# Our own code builds warning-free; JUCE and the VST3 SDK are included as system headers
# and never see -Werror.
add_library(tolv_warnings INTERFACE)
target_compile_options(tolv_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)

# Adds a GoogleTest program whose cases CTest lists one by one. A plug-in that a test prepares
# starts no studio: the empty setting names none, unless the test names a studio itself. A test
# never reaches a display it was not given (JUCE falls back to ":0", which may be a user's screen or
# another test's server): the display named here does not exist. With ON_DISPLAY, the program is
# listed and each case runs on an X display of its own (24-bit colour, so that screenshots show
# the real colours); WINDOW_MANAGER adds a ready window manager to that display (title bars). A
# case on a display also counts as two processors against ctest's -j: its display server and
# window manager run beside it, and window tests that share a loaded machine with too many others
# miss their moments.
function(tolv_add_gtest name)
    cmake_parse_arguments(ARG "ON_DISPLAY;WINDOW_MANAGER" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_ON_DISPLAY)
        set(emulator "${PROJECT_SOURCE_DIR}/tests/with-xvfb.sh;--screen;1024x768x24")
        if(ARG_WINDOW_MANAGER)
            list(APPEND emulator --window-manager)
        endif()
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
    endif()
    set(display_properties "")
    if(ARG_ON_DISPLAY OR CMAKE_CROSSCOMPILING_EMULATOR MATCHES "with-xvfb")
        set(display_properties PROCESSORS 2)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads tolv_warnings)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES
        PROPERTIES ENVIRONMENT "TOLV_STUDIO_EXECUTABLE=" ENVIRONMENT_MODIFICATION "DISPLAY=set::none"
            ${display_properties} ${ARG_PROPERTIES})
endfunction()
