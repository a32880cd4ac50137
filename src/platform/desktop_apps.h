// What the desktop does with a file: the program it is opened with, found
// from the shared MIME database (mime/globs2) and the desktop's default
// applications (mimeapps.list, applications/*.desktop) by the XDG rules, and
// opening documents, folders and addresses with xdg-open.
#pragma once
#include <string>

#include "platform/child_process.h"

namespace qz {

// The MIME type of a file name by the globs of the shared MIME database
// ("" when none matches).
std::string mime_type_of_name(const std::string& file_name);

// The program that opens `path`: the file itself when it is a program,
// else the executable named by the Exec line of the default application of
// its MIME type. An absolute path, or "" when there is none.
std::string associated_program(const std::string& path);

// Opens `target` (an absolute path or an address) with the desktop's
// default program through xdg-open. False when xdg-open is not there or
// could not be started.
bool open_with_desktop(const std::string& target, ChildProcess& child);

}  // namespace qz
