// Collision-threshold tuning procedures.
#include "pendant/NotAvailable.h"

ZORV_PENDANT_NOT_AVAILABLE(startCollisionThresholdAutoTuning)
ZORV_PENDANT_NOT_AVAILABLE(stopCollisionThresholdAutoTuning)
