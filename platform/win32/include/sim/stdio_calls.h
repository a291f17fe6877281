// The C library's file calls as applications of the simulated machine make them.
//
// Each takes and returns the host's FILE, so that a stream opened here works with every host
// call, but the calls below translate Windows paths, keep the process's current directory,
// charge virtual time, and carry the injected file faults. sim/stdio_redirect.h puts them in
// place of the standard names; the stand-in's own code calls them by these names.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE* k718_fopen(const char* name, const char* mode);
int k718_fclose(FILE* stream);
size_t k718_fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t k718_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int k718_fseek(FILE* stream, long offset, int origin);
long k718_ftell(FILE* stream);
void k718_rewind(FILE* stream);
int k718_fgetc(FILE* stream);
int k718_ungetc(int c, FILE* stream);
char* k718_fgets(char* buffer, int size, FILE* stream);
int k718_fputc(int c, FILE* stream);
int k718_fputs(const char* text, FILE* stream);
int k718_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int k718_vfprintf(FILE* stream, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int k718_fflush(FILE* stream);
int k718_feof(FILE* stream);
int k718_ferror(FILE* stream);
void k718_clearerr(FILE* stream);

#ifdef __cplusplus
}  // extern "C"
#endif
