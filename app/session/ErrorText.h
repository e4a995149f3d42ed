#pragma once

// The session shows errors through the system's one error base.
#include "platform/errors/Error.h"
