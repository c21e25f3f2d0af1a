// The package operations that transfer and the worker call.
#pragma once

#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/validity.h"
#include "package/version.h"
