// shell_state.cpp: the state the main window, the file routines, the progress window and the
// workers share. One instance for the whole run; all of it starts zeroed.
#include "fwu.h"

TREE_ITEM selected_item;
ULONG selected_board;
FILE* current_file;
FW_INFO_BLOCK carrier_info;
FW_INFO_BLOCK mezzanine_info;
USHORT serial_word;
WORKER_ROUTINE pending_worker;
const char* progress_title;
DSP_UPDATE_JOB dsp_update_job;
UCHAR service_mode;

// Window thread only: once a worker has taken the file, current_file is already none.
void close_current_file(void) {
  if (current_file != NULL) {
    fclose(current_file);
    current_file = NULL;
  }
}
