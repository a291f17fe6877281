// k718_ioctl.h: the control-code contract between the k718 driver and the applications that use it
// (the firmware updater and recording applications).
//
// Every code, its number and access, every buffer layout exchanged through DeviceIoControl, and
// the four statuses the driver answers with. Include it after <wdm.h> in the driver and after
// <windows.h> in applications; it needs nothing else, so it builds for x64 kernel mode, x86 and
// x64 user mode alike. All records are packed and little-endian; offsets are fixed by the static
// checks below and do not depend on the compiler's alignment rules.
#ifndef K718_IOCTL_H
#define K718_IOCTL_H

// ---------------------------------------------------------------------------------------------
// Code numbers
// ---------------------------------------------------------------------------------------------

// Every code uses device type FILE_DEVICE_UNKNOWN and buffered transfer; only the function and the
// access field vary. Same arithmetic as CTL_CODE, spelled out so that the header does not depend on
// <winioctl.h> being included by the application.
#define K718_DEVICE_TYPE 0x22u
#define K718_METHOD_BUFFERED 0u
#define K718_ANY_ACCESS 0u
#define K718_READ_ACCESS 1u
#define K718_WRITE_ACCESS 2u
#define K718_READ_WRITE_ACCESS 3u

#define K718_CTL_CODE(function, access) \
  ((ULONG)((K718_DEVICE_TYPE << 16) | ((access) << 14) | ((function) << 2) | K718_METHOD_BUFFERED))

// Field extraction, used by the driver's dispatch and by tests.
#define K718_CODE_FUNCTION(code) ((ULONG)(((code) >> 2) & 0xFFFu))
#define K718_CODE_ACCESS(code) ((ULONG)(((code) >> 14) & 0x3u))

// TALVEKA family (line, configuration-channel and board codes).
#define IOCTL_TALVEKA_RESET_BOARD K718_CTL_CODE(0x900u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_LOAD_PROGRAMM K718_CTL_CODE(0x901u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_STATE K718_CTL_CODE(0x902u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_GET_STATE K718_CTL_CODE(0x903u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_MEM_OPERATION K718_CTL_CODE(0x904u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_START_MEMORY K718_CTL_CODE(0x905u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_ATTENUATION K718_CTL_CODE(0x906u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_ATTENUATION K718_CTL_CODE(0x907u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_PHONE_LINE_STATE K718_CTL_CODE(0x908u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_PHONE_LINE_STATE K718_CTL_CODE(0x909u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_PHONE_LINE_SETTING K718_CTL_CODE(0x90Au, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_PHONE_LINE_SETTING K718_CTL_CODE(0x90Bu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_MODE K718_CTL_CODE(0x90Cu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_PCM_LEFT_FREQ K718_CTL_CODE(0x90Eu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_PCM_RIGHT_FREQ K718_CTL_CODE(0x90Fu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_AIC10_FREQ K718_CTL_CODE(0x910u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_GET_PCM_LEFT_FREQ K718_CTL_CODE(0x911u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_GET_PCM_RIGHT_FREQ K718_CTL_CODE(0x912u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_GET_AIC10_FREQ K718_CTL_CODE(0x913u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_DMA_BUFFER_STATE K718_CTL_CODE(0x914u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_CALIBRATION K718_CTL_CODE(0x915u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_POWER_INTERFACE K718_CTL_CODE(0x916u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_AS_LOG_CHANNEL K718_CTL_CODE(0x917u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_RESET_PC K718_CTL_CODE(0x918u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_APPLAY_CALIBRATION K718_CTL_CODE(0x919u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_MAX_VOLTAGE K718_CTL_CODE(0x91Au, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_MAX_VOLTAGE K718_CTL_CODE(0x91Bu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_DEVICE_CAPS K718_CTL_CODE(0x91Cu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_TEST_DEVICE K718_CTL_CODE(0x91Du, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_TEST_REQUEST K718_CTL_CODE(0x91Eu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_DEVICE_CONNECT K718_CTL_CODE(0x91Fu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_ASET_PCM_LEFT_FREQ K718_CTL_CODE(0x920u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_ASET_PCM_RIGHT_FREQ K718_CTL_CODE(0x921u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_ASET_AIC10_FREQ K718_CTL_CODE(0x922u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_ATTENUATION_DB K718_CTL_CODE(0x923u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_ATTENUATION_DB K718_CTL_CODE(0x924u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_START_WDT K718_CTL_CODE(0x925u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_STOP_WDT K718_CTL_CODE(0x926u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_RESET_WDT K718_CTL_CODE(0x927u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_PRESENT_WDT K718_CTL_CODE(0x928u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_BOARD_ID K718_CTL_CODE(0x929u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_IO_SET_SYNCH_STATE K718_CTL_CODE(0x92Au, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE K718_CTL_CODE(0x92Bu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_WDT_CONTROL K718_CTL_CODE(0x92Cu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING K718_CTL_CODE(0x92Du, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING K718_CTL_CODE(0x92Eu, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_GET_LINE_COEFFICIENTS K718_CTL_CODE(0x932u, K718_ANY_ACCESS)
#define IOCTL_TALVEKA_SET_LINE_COEFFICIENTS K718_CTL_CODE(0x933u, K718_ANY_ACCESS)

// 718 family: EEPROM packets for the DSP named in the packet.
#define IOCTL_718_BLOCK_WRITE_EEPROM K718_CTL_CODE(0x92Fu, K718_ANY_ACCESS)
#define IOCTL_718_BLOCK_READ_EEPROM K718_CTL_CODE(0x930u, K718_ANY_ACCESS)
#define IOCTL_718_READ_FIRMWARE_ADDR K718_CTL_CODE(0x931u, K718_ANY_ACCESS)

// 806 family: always the second DSP (the K806 module).
#define IOCTL_806_GET_VALUE K718_CTL_CODE(0x934u, K718_ANY_ACCESS)
#define IOCTL_806_SET_VALUE K718_CTL_CODE(0x935u, K718_ANY_ACCESS)
#define IOCTL_806_SET_CHANNEL_VALUE K718_CTL_CODE(0x936u, K718_ANY_ACCESS)
#define IOCTL_806_GET_BLOCK_0E K718_CTL_CODE(0x937u, K718_ANY_ACCESS)
#define IOCTL_806_SET_BLOCK_0C K718_CTL_CODE(0x938u, K718_ANY_ACCESS)
#define IOCTL_806_GET_BLOCK_0F K718_CTL_CODE(0x939u, K718_ANY_ACCESS)
#define IOCTL_806_COMMAND_0D K718_CTL_CODE(0x93Au, K718_ANY_ACCESS)
#define IOCTL_806_BLOCK_WRITE_EEPROM K718_CTL_CODE(0x93Bu, K718_ANY_ACCESS)
#define IOCTL_806_BLOCK_READ_EEPROM K718_CTL_CODE(0x93Cu, K718_ANY_ACCESS)
#define IOCTL_806_SET_SERIAL_NUMBER K718_CTL_CODE(0x93Du, K718_ANY_ACCESS)
#define IOCTL_806_GET_SERIAL_NUMBER K718_CTL_CODE(0x93Eu, K718_ANY_ACCESS)
#define IOCTL_806_WRITE_FLASH_BLOCK K718_CTL_CODE(0x93Fu, K718_ANY_ACCESS)
#define IOCTL_806_READ_FLASH_BLOCK K718_CTL_CODE(0x940u, K718_ANY_ACCESS)

// MZRW family: memory window, capture and board information.
#define IOCTL_MZRW_READ_MEMORY K718_CTL_CODE(0x902u, K718_READ_WRITE_ACCESS)
#define IOCTL_MZRW_WRITE_MEMORY K718_CTL_CODE(0x903u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_START_INPUT_DMA K718_CTL_CODE(0x904u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_GET_FEATURES K718_CTL_CODE(0x906u, K718_READ_ACCESS)
#define IOCTL_MZRW_GET_INTERNAL_INFO K718_CTL_CODE(0x907u, K718_READ_ACCESS)
#define IOCTL_MZRW_ENABLE_OUTPUT_DMA K718_CTL_CODE(0x908u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_GET_INPUT_OUTPUT_STATE K718_CTL_CODE(0x909u, K718_READ_ACCESS)
#define IOCTL_MZRW_GET_INPUT_SRATE_AND_FORMAT K718_CTL_CODE(0x90Au, K718_READ_ACCESS)
#define IOCTL_MZRW_SET_LINES_PROP K718_CTL_CODE(0x90Cu, K718_WRITE_ACCESS)
#define IOCTL_MZRW_SET_OUTPUT_PROP K718_CTL_CODE(0x90Du, K718_WRITE_ACCESS)
#define IOCTL_MZRW_GET_OUTPUT_PROP K718_CTL_CODE(0x90Eu, K718_READ_ACCESS)
#define IOCTL_MZRW_GET_OUTPUT_SND_LEVEL K718_CTL_CODE(0x910u, K718_READ_ACCESS)
#define IOCTL_MZRW_SET_ADDIT_LINES_PROP K718_CTL_CODE(0x911u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_SET_E1_RAW_DATA K718_CTL_CODE(0x912u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_SET_E1_DATA_FROM_FILE K718_CTL_CODE(0x913u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_SET_SERIAL_MODE K718_CTL_CODE(0x91Eu, K718_WRITE_ACCESS)
#define IOCTL_MZRW_SET_SOFTWARE_COMMAND K718_CTL_CODE(0x91Fu, K718_READ_WRITE_ACCESS)
#define IOCTL_MZRW_RESET K718_CTL_CODE(0x920u, K718_WRITE_ACCESS)
#define IOCTL_MZRW_READ_CARD_INFO K718_CTL_CODE(0x921u, K718_READ_ACCESS)
#define IOCTL_MZRW_SET_RU_MASK K718_CTL_CODE(0x922u, K718_READ_ACCESS)
#define IOCTL_MZRW_IS_MEZZANINE_INSTALLED K718_CTL_CODE(0x923u, K718_READ_ACCESS)
#define IOCTL_MZRW_IS_OUTPUT_STARTED K718_CTL_CODE(0x924u, K718_READ_ACCESS)
#define IOCTL_MZRW_GET_OUTPUT_SND_LEVEL_STEREO K718_CTL_CODE(0x925u, K718_READ_ACCESS)
#define IOCTL_MZRW_GET_DEV_CONNECTION_INFO K718_CTL_CODE(0x926u, K718_READ_ACCESS)
#define IOCTL_MZRW_IS_EMULATOR K718_CTL_CODE(0x927u, K718_READ_ACCESS)
#define IOCTL_MZRW_RESET_MEZZANINE K718_CTL_CODE(0x928u, K718_READ_ACCESS)
#define IOCTL_GET_BUSY K718_CTL_CODE(0x929u, K718_READ_ACCESS)

// The numbers are fixed by deployed applications; the arithmetic above must reproduce them.
static_assert(IOCTL_TALVEKA_RESET_BOARD == 0x222400u, "code number");
static_assert(IOCTL_TALVEKA_LOAD_PROGRAMM == 0x222404u, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_STATE == 0x222408u, "code number");
static_assert(IOCTL_TALVEKA_IO_GET_STATE == 0x22240Cu, "code number");
static_assert(IOCTL_TALVEKA_MEM_OPERATION == 0x222410u, "code number");
static_assert(IOCTL_TALVEKA_START_MEMORY == 0x222414u, "code number");
static_assert(IOCTL_TALVEKA_SET_ATTENUATION == 0x222418u, "code number");
static_assert(IOCTL_TALVEKA_GET_ATTENUATION == 0x22241Cu, "code number");
static_assert(IOCTL_TALVEKA_GET_PHONE_LINE_STATE == 0x222420u, "code number");
static_assert(IOCTL_TALVEKA_SET_PHONE_LINE_STATE == 0x222424u, "code number");
static_assert(IOCTL_TALVEKA_GET_PHONE_LINE_SETTING == 0x222428u, "code number");
static_assert(IOCTL_TALVEKA_SET_PHONE_LINE_SETTING == 0x22242Cu, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_MODE == 0x222430u, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_PCM_LEFT_FREQ == 0x222438u, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_PCM_RIGHT_FREQ == 0x22243Cu, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_AIC10_FREQ == 0x222440u, "code number");
static_assert(IOCTL_TALVEKA_IO_GET_PCM_LEFT_FREQ == 0x222444u, "code number");
static_assert(IOCTL_TALVEKA_IO_GET_PCM_RIGHT_FREQ == 0x222448u, "code number");
static_assert(IOCTL_TALVEKA_IO_GET_AIC10_FREQ == 0x22244Cu, "code number");
static_assert(IOCTL_TALVEKA_GET_DMA_BUFFER_STATE == 0x222450u, "code number");
static_assert(IOCTL_TALVEKA_CALIBRATION == 0x222454u, "code number");
static_assert(IOCTL_TALVEKA_SET_POWER_INTERFACE == 0x222458u, "code number");
static_assert(IOCTL_TALVEKA_SET_AS_LOG_CHANNEL == 0x22245Cu, "code number");
static_assert(IOCTL_TALVEKA_RESET_PC == 0x222460u, "code number");
static_assert(IOCTL_TALVEKA_APPLAY_CALIBRATION == 0x222464u, "code number");
static_assert(IOCTL_TALVEKA_SET_MAX_VOLTAGE == 0x222468u, "code number");
static_assert(IOCTL_TALVEKA_GET_MAX_VOLTAGE == 0x22246Cu, "code number");
static_assert(IOCTL_TALVEKA_GET_DEVICE_CAPS == 0x222470u, "code number");
static_assert(IOCTL_TALVEKA_TEST_DEVICE == 0x222474u, "code number");
static_assert(IOCTL_TALVEKA_TEST_REQUEST == 0x222478u, "code number");
static_assert(IOCTL_TALVEKA_GET_DEVICE_CONNECT == 0x22247Cu, "code number");
static_assert(IOCTL_TALVEKA_IO_ASET_PCM_LEFT_FREQ == 0x222480u, "code number");
static_assert(IOCTL_TALVEKA_IO_ASET_PCM_RIGHT_FREQ == 0x222484u, "code number");
static_assert(IOCTL_TALVEKA_IO_ASET_AIC10_FREQ == 0x222488u, "code number");
static_assert(IOCTL_TALVEKA_SET_ATTENUATION_DB == 0x22248Cu, "code number");
static_assert(IOCTL_TALVEKA_GET_ATTENUATION_DB == 0x222490u, "code number");
static_assert(IOCTL_TALVEKA_START_WDT == 0x222494u, "code number");
static_assert(IOCTL_TALVEKA_STOP_WDT == 0x222498u, "code number");
static_assert(IOCTL_TALVEKA_RESET_WDT == 0x22249Cu, "code number");
static_assert(IOCTL_TALVEKA_PRESENT_WDT == 0x2224A0u, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_BOARD_ID == 0x2224A4u, "code number");
static_assert(IOCTL_TALVEKA_IO_SET_SYNCH_STATE == 0x2224A8u, "code number");
static_assert(IOCTL_TALVEKA_GET_SYNCH_DMA_BUFFER_STATE == 0x2224ACu, "code number");
static_assert(IOCTL_TALVEKA_WDT_CONTROL == 0x2224B0u, "code number");
static_assert(IOCTL_TALVEKA_GET_PHONE_LINE_ATTENUATION_SETTING == 0x2224B4u, "code number");
static_assert(IOCTL_TALVEKA_SET_PHONE_LINE_ATTENUATION_SETTING == 0x2224B8u, "code number");
static_assert(IOCTL_718_BLOCK_WRITE_EEPROM == 0x2224BCu, "code number");
static_assert(IOCTL_718_BLOCK_READ_EEPROM == 0x2224C0u, "code number");
static_assert(IOCTL_718_READ_FIRMWARE_ADDR == 0x2224C4u, "code number");
static_assert(IOCTL_TALVEKA_GET_LINE_COEFFICIENTS == 0x2224C8u, "code number");
static_assert(IOCTL_TALVEKA_SET_LINE_COEFFICIENTS == 0x2224CCu, "code number");
static_assert(IOCTL_806_GET_VALUE == 0x2224D0u, "code number");
static_assert(IOCTL_806_SET_VALUE == 0x2224D4u, "code number");
static_assert(IOCTL_806_SET_CHANNEL_VALUE == 0x2224D8u, "code number");
static_assert(IOCTL_806_GET_BLOCK_0E == 0x2224DCu, "code number");
static_assert(IOCTL_806_SET_BLOCK_0C == 0x2224E0u, "code number");
static_assert(IOCTL_806_GET_BLOCK_0F == 0x2224E4u, "code number");
static_assert(IOCTL_806_COMMAND_0D == 0x2224E8u, "code number");
static_assert(IOCTL_806_BLOCK_WRITE_EEPROM == 0x2224ECu, "code number");
static_assert(IOCTL_806_BLOCK_READ_EEPROM == 0x2224F0u, "code number");
static_assert(IOCTL_806_SET_SERIAL_NUMBER == 0x2224F4u, "code number");
static_assert(IOCTL_806_GET_SERIAL_NUMBER == 0x2224F8u, "code number");
static_assert(IOCTL_806_WRITE_FLASH_BLOCK == 0x2224FCu, "code number");
static_assert(IOCTL_806_READ_FLASH_BLOCK == 0x222500u, "code number");
static_assert(IOCTL_MZRW_READ_MEMORY == 0x22E408u, "code number");
static_assert(IOCTL_MZRW_WRITE_MEMORY == 0x22A40Cu, "code number");
static_assert(IOCTL_MZRW_START_INPUT_DMA == 0x22A410u, "code number");
static_assert(IOCTL_MZRW_GET_FEATURES == 0x226418u, "code number");
static_assert(IOCTL_MZRW_GET_INTERNAL_INFO == 0x22641Cu, "code number");
static_assert(IOCTL_MZRW_ENABLE_OUTPUT_DMA == 0x22A420u, "code number");
static_assert(IOCTL_MZRW_GET_INPUT_OUTPUT_STATE == 0x226424u, "code number");
static_assert(IOCTL_MZRW_GET_INPUT_SRATE_AND_FORMAT == 0x226428u, "code number");
static_assert(IOCTL_MZRW_SET_LINES_PROP == 0x22A430u, "code number");
static_assert(IOCTL_MZRW_SET_OUTPUT_PROP == 0x22A434u, "code number");
static_assert(IOCTL_MZRW_GET_OUTPUT_PROP == 0x226438u, "code number");
static_assert(IOCTL_MZRW_GET_OUTPUT_SND_LEVEL == 0x226440u, "code number");
static_assert(IOCTL_MZRW_SET_ADDIT_LINES_PROP == 0x22A444u, "code number");
static_assert(IOCTL_MZRW_SET_E1_RAW_DATA == 0x22A448u, "code number");
static_assert(IOCTL_MZRW_SET_E1_DATA_FROM_FILE == 0x22A44Cu, "code number");
static_assert(IOCTL_MZRW_SET_SERIAL_MODE == 0x22A478u, "code number");
static_assert(IOCTL_MZRW_SET_SOFTWARE_COMMAND == 0x22E47Cu, "code number");
static_assert(IOCTL_MZRW_RESET == 0x22A480u, "code number");
static_assert(IOCTL_MZRW_READ_CARD_INFO == 0x226484u, "code number");
static_assert(IOCTL_MZRW_SET_RU_MASK == 0x226488u, "code number");
static_assert(IOCTL_MZRW_IS_MEZZANINE_INSTALLED == 0x22648Cu, "code number");
static_assert(IOCTL_MZRW_IS_OUTPUT_STARTED == 0x226490u, "code number");
static_assert(IOCTL_MZRW_GET_OUTPUT_SND_LEVEL_STEREO == 0x226494u, "code number");
static_assert(IOCTL_MZRW_GET_DEV_CONNECTION_INFO == 0x226498u, "code number");
static_assert(IOCTL_MZRW_IS_EMULATOR == 0x22649Cu, "code number");
static_assert(IOCTL_MZRW_RESET_MEZZANINE == 0x2264A0u, "code number");
static_assert(IOCTL_GET_BUSY == 0x2264A4u, "code number");

// ---------------------------------------------------------------------------------------------
// Statuses: the driver answers every control request with one of these four.
// ---------------------------------------------------------------------------------------------

#define K718_STATUS_SUCCESS 0x00000000u
#define K718_STATUS_UNSUCCESSFUL 0xC0000001u
#define K718_STATUS_INVALID_PARAMETER 0xC000000Du
#define K718_STATUS_NOT_SUPPORTED 0xC00000BBu

// ---------------------------------------------------------------------------------------------
// Board identity, channel names, shared constants
// ---------------------------------------------------------------------------------------------

// Board-kind codes (bits 31..16 of bridge mailbox 1) and the model numbers that go with them.
#define K718_KIND_CARRIER 0x0718u
#define K718_KIND_WITH_K742 0x4718u
#define K718_KIND_WITH_K806 0x2718u
#define K718_MODEL_CARRIER 718u
#define K718_MODEL_K742 742u
#define K718_MODEL_K806 806u

// File parts of the device name "\\.\718_<n>" that select a channel; no file part opens the
// exclusive raw handle.
#define K718_DEVICE_NAME_FORMAT "\\\\.\\718_%d"
#define K718_CONFIG_CHANNEL_NAME "TALVEKA_CFG"
#define K718_LINE_INPUT_NAME_FORMAT "PHONE_LINE%d_IN_DEV"
#define K718_LINE_OUTPUT_NAME_FORMAT "PHONE_LINE%d_OUT_DEV"

#define K718_LINES_PER_UNIT 8u
#define K718_MAX_UNITS 2u

// Line states (io_state_record.state).
#define K718_LINE_STARTED 1u
#define K718_LINE_STOPPED 2u

// Memory-window spaces (memory_request.space) and the sizes of the first two.
#define K718_SPACE_BRIDGE 0u
#define K718_SPACE_LOCAL 1u
#define K718_SPACE_CONFIG 2u
#define K718_BRIDGE_WINDOW_SIZE 512u
#define K718_LOCAL_WINDOW_SIZE 16u

// Commands of IOCTL_MZRW_START_INPUT_DMA.
#define K718_CAPTURE_STOP 0u
#define K718_CAPTURE_START 1u

// Sizes of the capture path reported by the buffer-state codes.
#define K718_CAPTURE_BUFFER_SIZE 0x100000u

// EEPROM packets: the most data bytes one packet carries.
#define K718_EEPROM_DATA_MAX 252u
#define K718_EEPROM_806_DATA_MAX 248u
#define K718_FLASH_PAGE_SIZE 256u
#define K718_FLASH_BLOCK_SIZE 4096u

// Calibration steps (calibration_request.step).
#define K718_CALIBRATE_LOW 0u
#define K718_CALIBRATE_HIGH 1u
#define K718_CALIBRATE_APPLY 2u

// ---------------------------------------------------------------------------------------------
// Buffer layouts
// ---------------------------------------------------------------------------------------------

#pragma pack(push, 1)

// Input of both memory-window codes; the reply of a read carries the value in its first bytes.
typedef struct _MEMORY_REQUEST {
  ULONG space;   // K718_SPACE_*
  ULONG width;   // 1, 2 or 4 (configuration space reads: any width the output holds)
  ULONG offset;  // byte offset in the space
  ULONG value;   // value to write, its low width bytes; unused by a read
} MEMORY_REQUEST;

// 718 EEPROM packet: bytes 0..3 travel unchanged to the DSP as the transaction header.
typedef struct _EEPROM_BLOCK {
  UCHAR opcode;    // chosen by the application (the updater: 0xA0 read, 0xA1 write)
  UCHAR length;    // data bytes moved, 0..252
  USHORT address;  // EEPROM byte address
  UCHAR data[K718_EEPROM_DATA_MAX];
  UCHAR unit;  // 0 carrier's DSP, 1 second DSP (input only)
} EEPROM_BLOCK;
#define K718_EEPROM_READ_REPLY_SIZE 256u

// IOCTL_718_READ_FIRMWARE_ADDR: 9 bytes in, 8 bytes out.
typedef struct _FIRMWARE_ADDR_REQUEST {
  UCHAR header[4];   // sent to the DSP unchanged (the updater: 0xA2, 0, 0, 0)
  UCHAR address[4];  // reply: the four bytes read from the DSP
  UCHAR unit;        // input only
} FIRMWARE_ADDR_REQUEST;
#define K718_FIRMWARE_ADDR_REPLY_SIZE 8u

// 806 EEPROM packet. The driver rewrites the header before sending it: length becomes
// length | address bits 16..23, header_address becomes the low 16 address bits.
typedef struct _EEPROM_BLOCK_806 {
  UCHAR opcode;           // the updater: 0xA0 read, 0xA1 write
  UCHAR length;           // data bytes moved, 0..248
  USHORT header_address;  // replaced by the driver
  ULONG address;          // bits 0..15 low address, bits 16..23 high address byte, 24..31 unused
  UCHAR data[K718_EEPROM_806_DATA_MAX];
} EEPROM_BLOCK_806;

// IOCTL_806_WRITE_FLASH_BLOCK: one 256-byte page.
typedef struct _FLASH_PAGE_806 {
  UCHAR opcode;      // the updater: 0xA4
  UCHAR address[3];  // 24-bit flash byte address, low byte first
  UCHAR data[K718_FLASH_PAGE_SIZE];
} FLASH_PAGE_806;

// IOCTL_806_READ_FLASH_BLOCK: 4 KiB; the reply repeats the header.
typedef struct _FLASH_BLOCK_806 {
  UCHAR opcode;      // the updater: 0xA3
  UCHAR address[3];  // 24-bit flash byte address, low byte first
  UCHAR data[K718_FLASH_BLOCK_SIZE];
} FLASH_BLOCK_806;

// Line start/stop (input: only state is read) and the line's progress (reply).
typedef struct _IO_STATE_RECORD {
  USHORT state;      // K718_LINE_STARTED or K718_LINE_STOPPED
  USHORT reserved;   // 0 in replies
  ULONG byte_count;  // bytes taken into the line's buffer since its state last changed
  USHORT level;      // line level as last reported
} IO_STATE_RECORD;

typedef struct _ATTENUATION_RECORD {
  USHORT first;     // low half of the DSP's 32-bit word
  USHORT second;    // high half
  USHORT mode;      // must be 0 on input; 0 in replies
  USHORT scale;     // 59 in replies; ignored on input
  USHORT reserved;  // 0 in replies; ignored on input
} ATTENUATION_RECORD;
#define K718_ATTENUATION_SCALE 59u

typedef struct _LINE_STATE_RECORD {
  USHORT word0;
  USHORT word1;
  SHORT word2;
  UCHAR reserved[4];
  USHORT word0_again;
  USHORT word4;
  char digits[32];  // up to 31 characters and a NUL
} LINE_STATE_RECORD;

// Opaque to the driver; passed between the application and the line's DSP.
typedef struct _LINE_SETTING_BLOCK {
  UCHAR bytes[44];
} LINE_SETTING_BLOCK;

typedef struct _DEVICE_CAPS_RECORD {
  char name[50];        // "QEB_K718", NUL, rest 0
  ULONG version;        // 517
  ULONG serial_number;  // of the channel's unit
  ULONG lines;          // 8
  ULONG reserved;       // 0
} DEVICE_CAPS_RECORD;
#define K718_DEVICE_CAPS_NAME "QEB_K718"
#define K718_DEVICE_CAPS_VERSION 517u

typedef struct _FEATURES_RECORD {
  ULONG input_supported;   // 1
  ULONG output_supported;  // 1
  ULONG has_lines;         // 1 for board kinds 0x0718 and 0x4718, else 0
  ULONG model_number;      // 718, 742 or 806
  ULONG feature_word_a;    // 174
  ULONG feature_word_b;    // low half: ~(mailbox 1 bits 15..0) at bring-up; high half 0
  char version[18];        // "Version: 0.0.0.1", NUL, one more 0
  UCHAR reserved[46];
} FEATURES_RECORD;
#define K718_FEATURES_VERSION_TEXT "Version: 0.0.0.1"

typedef struct _LINE_BUFFER_STATE {
  ULONG size;  // each line's buffer: 0x100000 / (8 x units)
  ULONG fill;  // bytes now held for this line
} LINE_BUFFER_STATE;

typedef struct _GROUP_BUFFER_STATE {
  ULONG size;  // 0x100000
  ULONG fill;  // 8 x the smallest fill of the unit's eight lines
} GROUP_BUFFER_STATE;

typedef struct _INPUT_OUTPUT_STATE {
  ULONG capture_running;  // 1 while capture DMA runs
  ULONG reserved1;
  ULONG capture_fill;  // bytes held in the board capture buffer
  ULONG reserved2;
  ULONG capture_size;  // 0x100000
  ULONG reserved3;
} INPUT_OUTPUT_STATE;

typedef struct _CONNECTION_RECORD {
  ULONG reserved;  // 0
  ULONG pci_bus;
  ULONG pci_device;  // 0xFF when unknown
} CONNECTION_RECORD;

// First eight bytes of the bridge register window, read as four 16-bit reads.
typedef struct _TEST_BYTES {
  USHORT words[4];
} TEST_BYTES;

typedef struct _CALIBRATION_REQUEST {
  USHORT line;  // 0..7 within the channel's unit
  USHORT step;  // K718_CALIBRATE_*
} CALIBRATION_REQUEST;

// Input and reply of the coefficient pair.
typedef struct _COEFFICIENT_RECORD {
  UCHAR line;  // within the channel's unit
  UCHAR unused;
  USHORT coefficients[3];
} COEFFICIENT_RECORD;

// Kept at configuration-flash address 0x7FF00 of the carrier's EPCS device and the K806's flash.
typedef struct _FW_INFO_BLOCK {
  USHORT serial_num;   // 0xFFFF when erased
  char file_name[32];  // bare name of the configuration file last written, NUL-terminated
  char date[32];       // "%2.2d/%2.2d/%d" of day, month, year, NUL-terminated
} FW_INFO_BLOCK;
#define K718_FW_INFO_ADDRESS 0x7FF00u

#pragma pack(pop)

static_assert(sizeof(MEMORY_REQUEST) == 16, "layout");
static_assert(sizeof(EEPROM_BLOCK) == 257, "layout");
static_assert(sizeof(FIRMWARE_ADDR_REQUEST) == 9, "layout");
static_assert(sizeof(EEPROM_BLOCK_806) == 256, "layout");
static_assert(sizeof(FLASH_PAGE_806) == 260, "layout");
static_assert(sizeof(FLASH_BLOCK_806) == 4100, "layout");
static_assert(sizeof(IO_STATE_RECORD) == 10, "layout");
static_assert(sizeof(ATTENUATION_RECORD) == 10, "layout");
static_assert(sizeof(LINE_STATE_RECORD) == 46, "layout");
static_assert(sizeof(LINE_SETTING_BLOCK) == 44, "layout");
static_assert(sizeof(DEVICE_CAPS_RECORD) == 66, "layout");
static_assert(sizeof(FEATURES_RECORD) == 88, "layout");
static_assert(sizeof(LINE_BUFFER_STATE) == 8, "layout");
static_assert(sizeof(GROUP_BUFFER_STATE) == 8, "layout");
static_assert(sizeof(INPUT_OUTPUT_STATE) == 24, "layout");
static_assert(sizeof(CONNECTION_RECORD) == 12, "layout");
static_assert(sizeof(TEST_BYTES) == 8, "layout");
static_assert(sizeof(CALIBRATION_REQUEST) == 4, "layout");
static_assert(sizeof(COEFFICIENT_RECORD) == 8, "layout");
static_assert(sizeof(FW_INFO_BLOCK) == 66, "layout");
static_assert(sizeof(ULONG) == 4 && sizeof(USHORT) == 2 && sizeof(UCHAR) == 1, "Windows widths");

#endif  // K718_IOCTL_H
