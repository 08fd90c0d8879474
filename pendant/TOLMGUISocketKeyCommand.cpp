// Key-command procedure.
#include "pendant/NotAvailable.h"

ZORV_PENDANT_NOT_AVAILABLE(executeKeyCmd)
