// resource.h: identifiers of the updater's resources (k718_fwu.rc) and of the controls of its
// two windows. Read by the resource compiler and by the dialog code alike, so it holds only
// numbers.
#pragma once

#define IDI_K718_FWU 122  // the program's icon

// Main window (template 123).
#define IDD_MAIN 123
#define IDC_BOARD_TREE 124
#define IDC_DSP_VERSION 125
#define IDC_DSP_OPEN 126
#define IDC_DSP_WRITE 127
#define IDC_SERIAL_NUMBER 128
#define IDC_SERIAL_WRITE 129
#define IDC_FPGA_VERSION 130
#define IDC_FW_DATE 131
#define IDC_FW_FILE_NAME 132
#define IDC_FLASH_SAVE 133
#define IDC_POF_OPEN 134
#define IDC_POF_WRITE 135
#define IDC_STATUS_LINE 139
#define IDC_DSP_GROUP 140
#define IDC_ALTERA_GROUP 141

// Progress window (template 136).
#define IDD_PROGRESS 136
#define IDC_PLEASE_WAIT 137
#define IDC_PROGRESS_BAR 138
