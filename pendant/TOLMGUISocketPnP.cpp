// Pick-and-place, pallet and constant-velocity check procedures.
#include "pendant/NotAvailable.h"

ZORV_PENDANT_NOT_AVAILABLE(checkPalletPoints)
ZORV_PENDANT_NOT_AVAILABLE(getPnPPoint)
ZORV_PENDANT_NOT_AVAILABLE(getPalletPoints)
ZORV_PENDANT_NOT_AVAILABLE(checkConstVelMode)
