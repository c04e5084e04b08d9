#pragma once
// The file name endings of the pictures WallpaperImage::decode reads (".png", ".jpg", ".heic",
// …), lower case, sorted, each once: what a file chooser offers. Only the picture loaders'
// endings: never ".pdf" or ".svg". The decoder still tells the format by the first bytes; the
// endings only guide people. Empty when the image library cannot start.
// Thread: any.

#include <string>
#include <vector>

namespace velmora {

std::vector<std::string> readablePictureSuffixes();

}  // namespace velmora
