#pragma once

// Kept so that older includes keep building; the class lives in fd.h.
#include "base/fd.h"
