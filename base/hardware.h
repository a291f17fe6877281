// k718: the hardware as the driver sees it: board kinds, the windows of the board, the registers
// of its PCI 9056 bridge, the board's local window, the DMA descriptor chain and the capture
// stream's format. Values only; driver-internal (applications use k718_ioctl.h).
#pragma once

// ---------------------------------------------------------------------------------------------
// Board kinds (bits 31..16 of bridge mailbox 1)

#define BOARD_KIND_K718 0x0718       // carrier alone
#define BOARD_KIND_K718_K742 0x4718  // carrier with a second unit of eight lines
#define BOARD_KIND_K718_K806 0x2718  // carrier with a K806 module

#define MODEL_NUMBER_718 718
#define MODEL_NUMBER_742 742
#define MODEL_NUMBER_806 806

// ---------------------------------------------------------------------------------------------
// Windows of the board (index into DEVICE_EXTENSION.windows)

#define WINDOW_COUNT 6
#define WINDOW_BRIDGE 0  // registers of the PCI 9056 bridge
#define WINDOW_LOCAL 2   // the board's local window behind the FPGA

#define BRIDGE_WINDOW_SIZE 512
#define LOCAL_WINDOW_SIZE 16

// ---------------------------------------------------------------------------------------------
// PCI 9056 bridge registers (offsets in the register window)

#define OPQIS 0x30  // outbound post queue interrupt status
#define OPQIS_INTERRUPT 0x00000008
#define OPQIM 0x34  // outbound post queue interrupt mask
#define OPQIM_MASKED 0x00000008

#define MBOX5 0x54  // second DSP's ready word after a reset
#define MBOX6 0x58  // first DSP's ready word; tells whether the board runs
#define MBOX7 0x5C  // the word handed over by the DSP command channel

#define P2LDBELL 0x60  // doorbell to the board
#define L2PDBELL 0x64  // doorbell from the board

#define INTCSR 0x68  // interrupt control and status
#define INTCSR_PCI_INT_ENABLE 0x00000100
#define INTCSR_DOORBELL_ENABLE 0x00000200
#define INTCSR_PCI_ABORT_ENABLE 0x00000400
#define INTCSR_LOCAL_INPUT_ENABLE 0x00000800
#define INTCSR_DOORBELL_ACTIVE 0x00002000
#define INTCSR_PCI_ABORT_ACTIVE 0x00004000
#define INTCSR_LOCAL_INPUT_ACTIVE 0x00008000
#define INTCSR_DMA0_ENABLE 0x00040000
#define INTCSR_DMA1_ENABLE 0x00080000
#define INTCSR_DMA0_ACTIVE 0x00200000
#define INTCSR_DMA1_ACTIVE 0x00400000

#define CNTRL 0x6C  // control register
#define CNTRL_SOFTWARE_RESET 0x40000000

#define MBOX1 0x7C       // bits 15..0: changed by the board when it is up
#define MBOX1_KIND 0x7E  // bits 31..16 of mailbox 1 as a 16-bit word: the board kind
#define MBOX1_UP_MASK 0x0000FFFF

#define DMAMODE0 0x80
#define DMAMODE1 0x94
#define DMAMODE_SCATTER_GATHER 0x00000200
#define DMAMODE_DONE_INT_ENABLE 0x00000400
#define DMAMODE_INT_TO_PCI 0x00020000
#define DMAMODE_CLEAR_COUNT 0x00040000  // cleared at start: the bit that is not wanted here

#define DMADPR0 0x90  // descriptor pointer of channel 0
#define DMADPR_PCI_SPACE 0x00000001
#define DMADAC0 0xB4  // high 32 bits of channel 0's PCI address

#define DMACSR 0xA8  // DMACSR0 in bits 7..0, DMACSR1 in bits 15..8
#define DMACSR0_ENABLE 0x00000001
#define DMACSR0_START 0x00000002
#define DMACSR0_ABORT 0x00000004
#define DMACSR0_CLEAR_INT 0x00000008
#define DMACSR0_DONE 0x00000010
#define DMACSR1_CLEAR_INT 0x00000800

// A register that reads all ones: the board no longer answers (surprise removal).
#define REGISTER_ALL_ONES 0xFFFFFFFF

// PCI configuration space: command and status registers as one 32-bit word.
#define PCI_COMMAND_STATUS_OFFSET 0x04

// Step codes written to P2LDBELL
#define STEP_WRITE_HEADER 0x01
#define STEP_WRITE_MORE 0x02
#define STEP_WRITE_LAST 0x04
#define STEP_READ_HEADER 0x05
#define STEP_READ_NEXT 0x08
#define STEP_READ_START 0x40

// Answer codes taken from the doorbell from the board
#define ANSWER_ACCEPTED 0x08
#define ANSWER_DATA_READY 0x01
#define ANSWER_MORE 0x02
#define ANSWER_LAST 0x04

// ---------------------------------------------------------------------------------------------
// Board local window

#define LOCAL_REG0 0x00  // unit select (byte), reset byte, and the EPCS pins (32-bit)
#define LOCAL_RESET_PULSE 0x20
#define EPCS_DATA_OUT 0x00000001  // read: the bit the device drives
#define EPCS_SELECT 0x00000004
#define EPCS_DCLK 0x00000008
#define EPCS_ASDI 0x00000010
#define EPCS_READ_BYTES 0x03
#define FW_INFO_ADDRESS 0x07FF00  // fw_info_block in the configuration flash

// ---------------------------------------------------------------------------------------------
// DMA

#define DMA_RING_SIZE 0x100000
#define DMA_CHAIN_SIZE 0x10000  // the 4096 descriptors of 16 bytes
// The chain starts at the buffer's first 16-byte boundary of its logical address: the buffer has
// one descriptor's room more, so that the chain fits whatever the address's alignment.
#define DMA_CHAIN_ALLOCATION (DMA_CHAIN_SIZE + DMA_DESCRIPTOR_BYTES)
#define DMA_BLOCK_SIZE 0x4000
#define DMA_DESCRIPTOR_COUNT 4096
#define DMA_DESCRIPTOR_BYTES 16
#define DMA_DESCRIPTOR_TRANSFER 256
#define DMA_DESCRIPTORS_PER_BLOCK 64
#define DESC_NEXT_PCI_SPACE 0x1
#define DESC_END_OF_CHAIN 0x2
#define DESC_INTERRUPT_AFTER 0x4
#define DESC_LOCAL_TO_PCI 0x8
#define DMA_MAXIMUM_LENGTH 0x7FFFFF

#define CAPTURE_RING_SIZE 0x100000

// capture_mode values
#define CAPTURE_IDLE 0
#define CAPTURE_FOR_THREAD 1
#define CAPTURE_RAW 2
#define CAPTURE_STOPPING 3

// ---------------------------------------------------------------------------------------------
// Capture stream

#define FRAME_SIZE 256
#define FRAME_MARK 0x55
#define FRAME_HEADER 4
#define FRAME_PAYLOAD 252
#define FRAME_TYPE_AUDIO_LAST 0x0F
#define FRAME_TYPE_STATE_LOW 0x80
#define FRAME_TYPE_STATE_HIGH 0x81
#define STATE_SUBRECORD_SIZE 28
#define STATE_SUBRECORD_TAG 0x1A
#define STATE_SUBRECORDS 8
#define STATE_SUBRECORD_FIRST 0x80  // byte 0 of sub-record k is this plus k
// Byte offsets in a state sub-record
#define SUB_MARK 0
#define SUB_TAG 1
#define SUB_STATE0 3
#define SUB_STATE1 4
#define SUB_STATE2 5
#define SUB_LEVEL 8
#define SUB_DIGIT_COUNT 11
#define SUB_DIGITS 12
#define CAPTURE_WORK_SIZE (DMA_BLOCK_SIZE + FRAME_SIZE)
