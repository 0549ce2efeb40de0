#pragma once
// The donation picture shown by the thanks screen: a QR code of a short
// thank-you line, drawn by our own code in three forms.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace q {

// The thank-you line the QR code encodes.
inline constexpr const char* GRATUITY_TEXT = "Thank you for supporting Quorridge!";

// Side of the square picture in pixels; one QR module is one pixel.
inline constexpr int GRATUITY_SIDE = 48;

// 24 text rows of upper-half blocks: each character carries a 24-bit
// foreground (top pixel) and background (bottom pixel) colour and ends with a
// reset; rows end in CR LF.
const std::string& gratuity_truecolor();
// 48 text rows of full blocks (dark modules) and spaces; rows end in CR LF.
const std::string& gratuity_plain();
// The full-size picture as a baseline greyscale JPEG.
const std::string& gratuity_jpeg();

// Opens the full-size picture with the system's image viewer: icon/gratuity.jpg
// when the working directory has one, else the built-in JPEG written to
// <temp>/quorridge/gratuity.jpg. Returns the path that was opened.
Result<std::filesystem::path> open_gratuity_image();

}  // namespace q
