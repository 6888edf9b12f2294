#pragma once
// The entry of the QR-code module (orvalo_qrcode, ZXing inside): built as a module of its own and opened by
// VTMReadQRCode on the first image, so that the program does not load ZXing at start.
#include <cstddef>
#include <cstdint>

// Reads the first QR code in a grayscale image (one byte a pixel, rows of stride bytes) and hands its text to
// deliver; false when there is none.
using VTMQRCodeDeliver = void (*)(const char* text, std::size_t length, void* context);
using VTMQRCodeReadFunction = bool (*)(const std::uint8_t* pixels, int width, int height, int stride,
                                       VTMQRCodeDeliver deliver, void* context);
inline constexpr const char* kVTMQRCodeReadSymbol = "orvalo_qrcode_read";
