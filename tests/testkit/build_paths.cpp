/*
 * Turns three macros that the compile command must supply into functions returning C strings.
 */
#include "testkit/build_paths.h"

namespace testkit {

const char* sourceDir() { return TARVELO_BUILD_PATH_SOURCE_DIR; }
const char* agentBin() { return TARVELO_BUILD_PATH_AGENT_BIN; }
const char* devserverBin() { return TARVELO_BUILD_PATH_DEVSERVER_BIN; }

}  // namespace testkit
