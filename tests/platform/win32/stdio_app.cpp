// Plain C stdio, as an application writes it: the build puts the stand-in's calls in place.
#include "stdio_app.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#ifndef fopen
#error "stdio_app.cpp must be built with k718_use_win32_stdio"
#endif

namespace stdio_app {

// Runs short stdio sequences and records what an application could observe of them: results,
// position, stream flags and last error. Routines that take a path open and close their own
// stream, while the others work on a stream from open(), which the caller has to close.
std::FILE* open(const char* path, const char* mode, unsigned long* error) {
  // A known value set beforehand shows whether fopen wrote the last error.
  SetLastError(0xDEAD);
  std::FILE* f = fopen(path, mode);
  *error = GetLastError();
  return f;
}

int close(std::FILE* file) {
  return fclose(file);
}

Seen write_blocks(const char* path, std::size_t blocks, std::size_t block) {
  Seen seen;
  FILE* f = fopen(path, "wb");
  if (!f) {
    seen.error = GetLastError();
    return seen;
  }
  std::vector<unsigned char> data(block);
  for (std::size_t b = 0; b < blocks; ++b) {
    // The cast wraps at 256: block 255, index 2 gives 1.
    for (std::size_t i = 0; i < block; ++i) data[i] = static_cast<unsigned char>(b + i);
    // One item of the whole block size makes the result 1 or 0, so a partly written block counts
    // as a failure.
    if (fwrite(data.data(), block, 1, f) != 1) {
      seen.error = GetLastError();
      break;
    }
    ++seen.count;
  }
  seen.failed = ferror(f) != 0;
  seen.position = ftell(f);
  // fclose stands first so that it runs whatever the count is; buffered data may reach the file
  // only here, so its result matters.
  seen.ok = fclose(f) == 0 && seen.count == blocks;
  return seen;
}

Seen write_text(const char* path, const char* mode, const char* text, int n) {
  Seen seen;
  FILE* f = fopen(path, mode);
  if (!f) {
    seen.error = GetLastError();
    return seen;
  }
  // Separate statements, so fprintf runs even when fputs failed.
  const bool put = fputs(text, f) >= 0;
  const bool printed = fprintf(f, "%d", n) >= 0;
  seen.position = ftell(f);
  seen.ok = fclose(f) == 0 && put && printed;
  return seen;
}

Seen read_all(const char* path, const char* mode, std::size_t piece) {
  Seen seen;
  FILE* f = fopen(path, mode);
  if (!f) {
    seen.error = GetLastError();
    return seen;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    seen.error = GetLastError();
    fclose(f);
    return seen;
  }
  seen.position = ftell(f);
  std::fseek(f, 0, SEEK_SET);  // the std:: spelling reaches the stand-in too
  std::vector<char> buffer(piece);
  for (;;) {
    const std::size_t n = fread(buffer.data(), 1, piece, f);
    seen.data.append(buffer.data(), n);
    seen.count += n;
    // A short read ends the loop, so 8 bytes in pieces of 4 take three reads: 4, 4, 0. The piece
    // must be at least 1, or this condition never holds.
    if (n < piece) break;
  }
  seen.error = GetLastError();
  seen.eof = feof(f) != 0;
  seen.failed = ferror(f) != 0;
  seen.ok = fclose(f) == 0;
  return seen;
}

Seen scan_bytes(const char* path, const char* mode) {
  Seen seen;
  FILE* f = fopen(path, mode);
  if (!f) {
    seen.error = GetLastError();
    return seen;
  }
  // An int keeps the byte 0xFF distinct from EOF.
  int c;
  while ((c = getc(f)) != EOF) seen.data += static_cast<char>(c);
  seen.count = seen.data.size();
  seen.eof = feof(f) != 0;
  seen.position = ftell(f);
  seen.ok = fclose(f) == 0;
  return seen;
}

Seen seek(std::FILE* file, long offset, int origin) {
  Seen seen;
  SetLastError(0);
  seen.ok = fseek(file, offset, origin) == 0;
  // Taken before ftell, which could change it.
  seen.error = GetLastError();
  seen.position = ftell(file);
  return seen;
}

void rewind_file(std::FILE* file) {
  rewind(file);
}

std::size_t read(std::FILE* file, void* buffer, std::size_t size, std::size_t count) {
  return fread(buffer, size, count, file);
}

}  // namespace stdio_app
