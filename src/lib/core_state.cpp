#include "lib/core_state.h"
