// Helpers shared by the decoders and writers; not part of the public API.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "graphics/codecs/image_codecs.h"

namespace qz::codec {

// Image errors are fatal for the script and carry no script position.
inline void report_image_error(int number, std::string_view name) { report_error(number, true, {name}); }
inline void report_image_error(int number) { report_error(number, true); }

// Asks the target for the picture's block; null after reporting.
inline uint8_t* allocate_picture(DecodeTarget& target, int32_t width, int32_t height) {
    return target.allocate(width, height);
}

// Writes `bytes` to `path` through a temporary file in the same folder.
// `created` tells whether the temporary file could be created at all.
bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, bool& created);

// The writers' message box when a file cannot be created.
void file_create_error();

}  // namespace qz::codec
