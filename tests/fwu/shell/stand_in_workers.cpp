// Stand-in workers for the shell's tests, linked into a program image of their own in place of
// the firmware engines. They do what a worker does with the shell (take the hand-over, post
// requests on the progress channel, report failure, end in the fixed order) and nothing to the
// board, following a script the test puts in the process's environment:
//
//   K718_FWU_STAND_IN="r1000/10 s s b r500/5 w30 p9 f e"
//
//   r<range>/<step>  request 1        t<step>  request 2        s  request 3
//   b                request 4        p<code>  any code         w<ms>  Sleep
//   f                update_failed := 1                           e  request 5, then end
//
// Each post writes "<worker>: request <code> served after <ms> ms\n" or "... not served after
// <ms> ms\n" (GetTickCount), so that a test sees what the window did and when. At its start a
// worker writes what it was handed; at its end it closes its file. A script without "e" still
// posts request 5 at its end, as every worker does.
//
// This file is compiled like the program (Win32 and the C library only), not like a test.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SCRIPT_VARIABLE "K718_FWU_STAND_IN"

static void say(const char* worker, const char* format, long a, long b) {
  char line[160];
  char text[120];
  snprintf(text, sizeof(text), format, a, b);
  snprintf(line, sizeof(line), "%s: %s\n", worker, text);
  OutputDebugStringA(line);
}

static void post(const char* worker, LONG code, DWORD (*send)(LONG, LONG), LONG a, LONG b) {
  DWORD start = GetTickCount();
  DWORD result = send(a, b);
  long waited = (long)(GetTickCount() - start);
  say(worker,
      result == WAIT_OBJECT_0 ? "request %ld served after %ld ms"
                              : "request %ld not served after %ld ms",
      code, waited);
}

static DWORD send_range(LONG range, LONG step) {
  return post_progress_range(range, step);
}
static DWORD send_step_size(LONG step, LONG unused) {
  return post_progress_step_size(step);
}
static DWORD send_code(LONG code, LONG unused) {
  return post_progress_request(code);
}

// Runs the script and ends as a worker ends: failure first, then request 5, then the file.
static DWORD run_script(const char* worker, FILE* file) {
  char script[512] = "";
  GetEnvironmentVariableA(SCRIPT_VARIABLE, script, sizeof(script));
  BOOL ended = FALSE;
  for (char* token = strtok(script, " "); token != NULL && !ended; token = strtok(NULL, " ")) {
    long a = strtol(token + 1, NULL, 10);
    const char* slash = strchr(token, '/');
    long b = slash != NULL ? strtol(slash + 1, NULL, 10) : 0;
    switch (token[0]) {
      case 'r':
        post(worker, PROGRESS_SET_RANGE, send_range, a, b);
        break;
      case 't':
        post(worker, PROGRESS_SET_STEP, send_step_size, a, 0);
        break;
      case 's':
        post(worker, PROGRESS_STEP, send_code, PROGRESS_STEP, 0);
        break;
      case 'b':
        post(worker, PROGRESS_RESTART, send_code, PROGRESS_RESTART, 0);
        break;
      case 'p':
        post(worker, a, send_code, a, 0);
        break;
      case 'w':
        Sleep((DWORD)a);
        break;
      case 'f':
        set_update_failed();
        break;
      case 'e':
        ended = TRUE;
        break;
    }
  }
  post(worker, PROGRESS_FINISHED, send_code, PROGRESS_FINISHED, 0);
  if (file != NULL) {
    fclose(file);
    say(worker, "file closed", 0, 0);
  }
  return 0;
}

static DWORD dsp_writer(const char* worker, DSP_UPDATE_JOB* job) {
  char text[120];
  snprintf(text, sizeof(text), "%s: size %lu target %u update_only %ld\n", worker,
           (unsigned long)job->size, (unsigned)job->target, (long)job->update_only);
  OutputDebugStringA(text);
  return run_script(worker, job->file);
}

DWORD WINAPI dsp_fwu_thread(LPVOID job) {
  return dsp_writer("dsp_fwu_thread", (DSP_UPDATE_JOB*)job);
}

DWORD WINAPI dsp_806_fwu_thread(LPVOID job) {
  return dsp_writer("dsp_806_fwu_thread", (DSP_UPDATE_JOB*)job);
}

DWORD WINAPI serial_num_thread(LPVOID serial) {
  say("serial_num_thread", "serial %ld", (long)*(USHORT*)serial, 0);
  return run_script("serial_num_thread", NULL);
}

// A backup worker writes a line into the file it was handed, so that a test finds it there.
static DWORD backup_writer(const char* worker, FILE* file) {
  fprintf(file, "%s\n", worker);
  return run_script(worker, file);
}

DWORD WINAPI save_eeprom_thread(LPVOID file) {
  return backup_writer("save_eeprom_thread", (FILE*)file);
}

DWORD WINAPI save_806_eeprom_thread(LPVOID file) {
  return backup_writer("save_806_eeprom_thread", (FILE*)file);
}

// An FPGA writer reports the info record it would store and the file's first bytes.
static DWORD fpga_writer(const char* worker, const FW_INFO_BLOCK* record, FILE* file) {
  char name[33];
  char date[33];
  memcpy(name, record->file_name, 32);
  name[32] = '\0';
  memcpy(date, record->date, 32);
  date[32] = '\0';
  char head[17] = "";
  size_t got = fread(head, 1, 16, file);
  head[got] = '\0';
  char text[200];
  snprintf(text, sizeof(text), "%s: serial %u name %s date %s file %s\n", worker,
           (unsigned)record->serial_num, name, date, head);
  OutputDebugStringA(text);
  return run_script(worker, file);
}

DWORD WINAPI altera_fwu_thread(LPVOID file) {
  return fpga_writer("altera_fwu_thread", &carrier_info, (FILE*)file);
}

DWORD WINAPI altera_806_fwu_thread(LPVOID file) {
  return fpga_writer("altera_806_fwu_thread", &mezzanine_info, (FILE*)file);
}
