// The plug-in's class manifest entry.
#include "logging_task/ZorvLoggingTask.h"

ZORV_TASK_PLUGIN(ZorvLoggingTask, ZorvLoggingTask::kTaskName)
