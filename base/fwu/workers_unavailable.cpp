// workers_unavailable.cpp: the workers of this build, until the firmware engines are added.
//
// Each one ends as every worker ends, reporting failure: the progress window then shows "Update
// failed." and nothing was sent to the board. The file it was handed is closed, as a worker
// owns it. The firmware engines replace this file.
#include "shell.h"

static DWORD end_unavailable(const char* line, FILE* file) {
  OutputDebugStringA(line);
  set_update_failed();
  post_progress_request(PROGRESS_FINISHED);
  if (file != NULL) {
    fclose(file);
  }
  return 0;
}

DWORD WINAPI dsp_fwu_thread(LPVOID job) {
  return end_unavailable("dsp_fwu_thread: not available in this build\n",
                         ((DSP_UPDATE_JOB*)job)->file);
}

DWORD WINAPI dsp_806_fwu_thread(LPVOID job) {
  return end_unavailable("dsp_806_fwu_thread: not available in this build\n",
                         ((DSP_UPDATE_JOB*)job)->file);
}

DWORD WINAPI serial_num_thread(LPVOID serial) {
  return end_unavailable("serial_num_thread: not available in this build\n", NULL);
}

DWORD WINAPI save_eeprom_thread(LPVOID file) {
  return end_unavailable("save_eeprom_thread: not available in this build\n", (FILE*)file);
}

DWORD WINAPI save_806_eeprom_thread(LPVOID file) {
  return end_unavailable("save_806_eeprom_thread: not available in this build\n", (FILE*)file);
}

DWORD WINAPI altera_fwu_thread(LPVOID file) {
  return end_unavailable("altera_fwu_thread: not available in this build\n", (FILE*)file);
}

DWORD WINAPI altera_806_fwu_thread(LPVOID file) {
  return end_unavailable("altera_806_fwu_thread: not available in this build\n", (FILE*)file);
}
