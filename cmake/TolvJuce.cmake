# JUCE's modules are compiled once, into this static library, for the studio application,
# the sync client, their tests and the test tools. The plug-in compiles its own copy because
# JUCE bakes plug-in settings into the modules.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(CURL REQUIRED)

add_library(tolv_juce STATIC)
target_link_libraries(tolv_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_audio_devices
        juce::juce_gui_extra
        juce::juce_cryptography
    PUBLIC
        juce::juce_recommended_config_flags
        CURL::libcurl
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(tolv_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_MODAL_LOOPS_PERMITTED=0
        JUCE_USE_XRANDR=1
    INTERFACE
        $<TARGET_PROPERTY:tolv_juce,COMPILE_DEFINITIONS>)
target_include_directories(tolv_juce SYSTEM INTERFACE $<TARGET_PROPERTY:tolv_juce,INCLUDE_DIRECTORIES>)
set_target_properties(tolv_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# Debian's JUCE reads and writes FLAC and Ogg Vorbis through the system libraries without
# declaring them: whoever links the audio formats needs them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOLV_JUCE_CODECS REQUIRED IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)
target_link_libraries(tolv_juce PUBLIC PkgConfig::TOLV_JUCE_CODECS)
