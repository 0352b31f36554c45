// Everything conf offers, for code written before it was split; new code
// includes the one header it needs.
#pragma once

#include "conf/dotenv.h"    // .env parsing and loading
#include "conf/handles.h"   // the process-wide handles
#include "conf/settings.h"  // the settings and their environment variables
