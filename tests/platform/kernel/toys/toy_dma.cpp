// Toy driver: Owns one 4 KiB common buffer and tells its bus address; the tests act as the device.
#include "toy.h"

static PDMA_ADAPTER adapter;
static PVOID virtual_address;
static PHYSICAL_ADDRESS logical;

NTSTATUS toy_entry(PDRIVER_OBJECT driver) {
  DEVICE_DESCRIPTION d;
  RtlZeroMemory(&d, sizeof d);
  d.Version = DEVICE_DESCRIPTION_VERSION;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.InterfaceType = PCIBus;
  d.MaximumLength = 0x10000;
  ULONG registers;
  adapter = IoGetDmaAdapter(driver->DeviceObject, &d, &registers);
  if (adapter == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  virtual_address = adapter->DmaOperations->AllocateCommonBuffer(adapter, 4096, &logical, FALSE);
  if (virtual_address == NULL) {
    adapter->DmaOperations->PutDmaAdapter(adapter);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

VOID toy_unload(PDRIVER_OBJECT driver) {
  adapter->DmaOperations->FreeCommonBuffer(adapter, 4096, logical, virtual_address, FALSE);
  adapter->DmaOperations->PutDmaAdapter(adapter);
}

NTSTATUS toy_control(PDEVICE_OBJECT device, PIRP irp, ULONG code, PVOID buffer, ULONG in_length,
                     ULONG out_length, ULONG_PTR* information) {
  if (out_length < 8) return STATUS_INVALID_PARAMETER;
  // output: the bus address, then the first word of the buffer as the driver sees it
  ((PULONG)buffer)[0] = logical.LowPart;
  ((PULONG)buffer)[1] = *(PULONG)virtual_address;
  *information = 8;
  return STATUS_SUCCESS;
}
