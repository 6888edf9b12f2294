#pragma once
// Reads the first QR code in an image (ZXing, trying hard). The text is a one-time-password setting in
// practice: callers never log it. Any thread; no Qt window needed.
#include <QImage>

#include <optional>
#include <string>

std::optional<std::string> VTMReadQRCode(const QImage& image);
