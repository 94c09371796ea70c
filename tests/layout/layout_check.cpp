// Compiles the public header as C++: its assertions prove the record layouts.
#include "kalmo.h"
