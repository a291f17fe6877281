// Force-included (-include) into every unit of an application of the simulated machine, on
// the Linux build only (k718_use_win32_stdio in CMake): the application's C stdio file calls
// become the stand-in's, which see Windows paths. Nothing else is redirected: the test
// framework, the C++ library and the platform's own units keep the host's stdio.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
#include <cstdio>
#endif

#include "sim/stdio_calls.h"

#ifdef __cplusplus
// Reached as std::fopen too, once the names below are macros.
namespace std {
using ::k718_clearerr;
using ::k718_fclose;
using ::k718_feof;
using ::k718_ferror;
using ::k718_fflush;
using ::k718_fgetc;
using ::k718_fgets;
using ::k718_fopen;
using ::k718_fprintf;
using ::k718_fputc;
using ::k718_fputs;
using ::k718_fread;
using ::k718_fseek;
using ::k718_ftell;
using ::k718_fwrite;
using ::k718_rewind;
using ::k718_ungetc;
using ::k718_vfprintf;
}  // namespace std
#endif

#define fopen k718_fopen
#define fclose k718_fclose
#define fread k718_fread
#define fwrite k718_fwrite
#define fseek k718_fseek
#define ftell k718_ftell
#define rewind k718_rewind
#define fgetc k718_fgetc
#define getc k718_fgetc
#define ungetc k718_ungetc
#define fgets k718_fgets
#define fputc k718_fputc
#define putc k718_fputc
#define fputs k718_fputs
#define fprintf k718_fprintf
#define vfprintf k718_vfprintf
#define fflush k718_fflush
#define feof k718_feof
#define ferror k718_ferror
#define clearerr k718_clearerr
