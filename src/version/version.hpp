#pragma once
// What this build of the gateway is. Both texts live in one generated
// source, so that a new commit recompiles one small object and relinks.
#include <string_view>

namespace qf::app::version {

// The project's version, as CMake's project() declares it ("0.1.0").
std::string_view Version();

// The git commit the build was made from (12 hex digits, with "-dirty" when
// tracked files differed from it); empty when not built from a checkout.
std::string_view Commit();

}  // namespace qf::app::version
