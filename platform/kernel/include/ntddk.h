// The non-WDM additions of the kernel stand-in: everything a driver here needs is in <wdm.h>.
#pragma once

#include <wdm.h>
