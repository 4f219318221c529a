#include "control/startup.h"

namespace quorvel {

int runService(int, char**) { return 0; }

}  // namespace quorvel
