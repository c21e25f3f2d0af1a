#pragma once
#include "common/base.h"
#include "run/worker.h"
// #include "run/commented.h"
