// The program's version, one place for the viewer, the check program, the
// build-info metric and the benchmark report: the VERSION of project() in
// CMakeLists.txt, and the revision it was built from. The definitions are
// written at build time (version.cmake).
#pragma once

#include <string>
#include <string_view>

namespace viewer {

// The VERSION of project(), e.g. "0.9.0".
extern const std::string_view kVersion;
// `git describe --always --dirty` of the checkout built from, or what the
// build named instead (TARVIK_REVISION; the Debian package names its
// commit); "" when neither is known.
extern const std::string_view kRevision;

// "0.9.0", or "0.9.0 (af08f82)" when the revision is known.
std::string versionText();

}  // namespace viewer
