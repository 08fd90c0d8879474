// The plug-in's class manifest: the host creates the streaming task by name.
#include "viskel_task/ZorvViskelTask.h"

ZORV_TASK_PLUGIN(ZorvViskelTask, "Zorv7ViskelTask")
