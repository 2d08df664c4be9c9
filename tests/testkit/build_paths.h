#pragma once
// Where the build put the programs under test and where the sources are.
// The absolute paths live in one file of testkit (build_paths.cpp); every
// test file sees only these names, so its compile command is the same in any
// checkout and the compiler cache serves a fresh clone.

namespace testkit {

const char* sourceDir();
const char* agentBin();
const char* devserverBin();  // empty when the local API is not built

}  // namespace testkit

// The names the tests use (the header is given to every test file by the
// build, so no test includes it itself).
#define TARVELO_SOURCE_DIR (::testkit::sourceDir())
#define TARVELO_AGENT_BIN (::testkit::agentBin())
#define TARVELO_DEVSERVER_BIN (::testkit::devserverBin())
