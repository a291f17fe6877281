// File routines of a small test application, built with the stand-in's stdio redirection
// (stdio_app.cpp) the way the updater is. The tests call them from simulated processes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace stdio_app {

// What a routine saw, with the last error right after the call that decided it.
struct Seen {
  bool ok = false;
  unsigned long error = 0;  // GetLastError
  std::size_t count = 0;    // items or bytes, as the routine says
  long position = -1;
  bool eof = false;
  bool failed = false;  // ferror
  std::string data;
};

// fopen, and GetLastError right after it (also on success).
std::FILE* open(const char* path, const char* mode, unsigned long* error);
int close(std::FILE* file);

// Writes `blocks` blocks of `block` bytes (byte i of block b is b + i), one fwrite each,
// and stops at the first short write; count is the blocks written whole.
Seen write_blocks(const char* path, std::size_t blocks, std::size_t block);
// Writes the text with one fputs and one fprintf("%d", n).
Seen write_text(const char* path, const char* mode, const char* text, int n);
// Size by fseek to the end and ftell, back to the start, then everything with fread in
// pieces of `piece` bytes: data, count = bytes read, eof and failed as left by the last read.
Seen read_all(const char* path, const char* mode, std::size_t piece);
// One byte at a time with getc until EOF.
Seen scan_bytes(const char* path, const char* mode);
// fseek(offset, origin) on an open file; ok when it returned 0, position = ftell after.
Seen seek(std::FILE* file, long offset, int origin);
void rewind_file(std::FILE* file);
std::size_t read(std::FILE* file, void* buffer, std::size_t size, std::size_t count);

}  // namespace stdio_app
