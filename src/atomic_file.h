#pragma once

// The atomic writer lives with the platform layer; this name stays for the
// modules that include it from here.
#include "platform/atomic_file.h"
