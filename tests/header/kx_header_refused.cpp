// Includes the contract header and nothing else: below C++11 the header must
// stop the build with an #error that names the standard it needs.
#include "uKX_MsgClientIntf.h"
