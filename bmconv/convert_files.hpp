// Carrying out a command line: open and check every source, then write every
// target beside itself and put it in place only when all are complete.
#pragma once

#include <string>

#include "command_line.hpp"

namespace bmconv {

// Packs or unpacks as the command line says, converting large pictures on at
// most `threads` threads, and those whose conversion is heavy (dithered, or
// compressed into byte runs) on at most `heavy_threads`.
// Each failure is reported once on standard error as "BMCONV: NAME:
// reason"; returns the exit status, 0 when everything was written, 1 when a
// file could not be read, written or converted (nothing is written then)
// and status_interrupted_after_commit below. With show_progress, a long
// run shows how far it is on standard error (see progress.hpp).
int convert_files(const CommandLine& line, unsigned threads, unsigned heavy_threads,
                  bool show_progress);

// The listing of the MBM files of a --list command line, one line a bitmap
// (see bmconv(1)), each file's lines led by its name when there are several,
// in `listing`. Every bitmap is read, compressed data expanded, so that a
// broken file is refused as unpacking it would be: the failure is reported
// as convert_files reports it, and the other files are listed. Returns the
// exit status, 0, or 1 when a file failed.
int list_bitmaps(const CommandLine& line, std::string& listing);

// The exit status on Windows when Ctrl-C or Ctrl-Break came while the
// targets were being put in place: it waited until every target was new. On
// POSIX the signal that came ends the process then.
inline constexpr int status_interrupted_after_commit = 3;

}  // namespace bmconv
