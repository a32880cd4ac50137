# The audio tests make their Ogg fixtures with libvorbisenc.
pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc)
target_link_libraries(${QZ_TEST_TARGET} PRIVATE PkgConfig::VORBISENC)
# ... and their compressed WAV fixtures with FFmpeg's encoders and WAV muxer.
pkg_check_modules(LIBAV_FIXTURES REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil)
target_link_libraries(${QZ_TEST_TARGET} PRIVATE PkgConfig::LIBAV_FIXTURES)
