#pragma once
#include "common/base.h"
#include "flash/probe.h"
