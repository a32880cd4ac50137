# The audio tests make their Ogg fixtures with libvorbisenc.
pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc)
target_link_libraries(${QZ_TEST_TARGET} PRIVATE PkgConfig::VORBISENC)
