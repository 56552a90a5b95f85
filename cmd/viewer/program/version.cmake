# Writes OUTPUT, the definitions of cmd/viewer/program/version.h, at every build:
#   cmake -DVERSION=<project version> -DREVISION=<revision or empty>
#         -DSOURCE_DIR=<source tree> -DOUTPUT=<file> -P version.cmake
# Without REVISION the revision is `git describe --always --dirty` of
# SOURCE_DIR when that is a git checkout itself (a source tree copied into
# another checkout does not take that one's revision). OUTPUT is rewritten
# only when its text changes, so an unchanged revision rebuilds nothing.
if(NOT REVISION)
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    get_filename_component(parent "${SOURCE_DIR}" DIRECTORY)
    set(ENV{GIT_CEILING_DIRECTORIES} "${parent}")
    execute_process(
      COMMAND "${GIT_PROGRAM}" describe --always --dirty
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE REVISION
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE failed)
    if(failed)
      set(REVISION "")
    endif()
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "" REVISION "${REVISION}")
set(text "// Written by cmd/viewer/program/version.cmake at build time.
#include \"cmd/viewer/program/version.h\"

namespace viewer {

const std::string_view kVersion = \"${VERSION}\";
const std::string_view kRevision = \"${REVISION}\";

std::string versionText() {
  std::string text(kVersion);
  if (!kRevision.empty()) text += \" (\" + std::string(kRevision) + \")\";
  return text;
}

}  // namespace viewer
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
