#pragma once
// Texts written by the resource packing step of the build (generated source file).

#include <string_view>

namespace rudix::manifest::embedded {

extern const std::string_view kRealManifest;
extern const std::string_view kMockManifest;
extern const std::string_view kSourceLock;
extern const char* const kBuildResourcesFolder;

}  // namespace rudix::manifest::embedded
