/*
 * Exports one C-callable function that looks for a QR code in an 8-bit grey image and hands its
 * text to a callback, or returns false without calling back when no valid code is found.
 */
#include "mainwindow/editors/qrcode/VTMQRCodeModule.h"

// The result text as UTF-8 (std::string).
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

extern "C" __attribute__((visibility("default"))) bool orvalo_qrcode_read(const std::uint8_t* pixels, int width,
                                                                          int height, int stride,
                                                                          VTMQRCodeDeliver deliver, void* context) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum, stride);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return false;
  const std::string text = result.text();
  // The buffer is gone once this function returns, so the callback has to copy what it keeps.
  deliver(text.data(), text.size(), context);
  return true;
}
// The type the reader expects.
static_assert(sizeof(&orvalo_qrcode_read) == sizeof(VTMQRCodeReadFunction));
