// The plug-in's class manifest: the host creates the control task by name.
#include "control_task/ZorvControlTask.h"

ZORV_TASK_PLUGIN(TOLMZorv::ZorvControlTask, "Zorv7ControlTask")
