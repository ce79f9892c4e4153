// Compiled with the core library's include path only, and expected not to
// compile: the core (src/) must not see the public header, which belongs to
// the export layer alone. A core file that needed it would tie the layers
// back together.
#include "kivHttp.h"
