/*
 * Decodes a QR code through a function loaded at run time from a separate module, after flattening
 * the image onto white and turning it to gray. A null image, an unavailable decoder and an image
 * without a code all give nullopt.
 */
#include "mainwindow/editors/VTMQRCodeReader.h"

#include <QPainter>

#include <dlfcn.h>

#include "kit/QNLogger.h"
#include "mainwindow/editors/qrcode/VTMQRCodeModule.h"

namespace {

// The module where it is installed, else where this build made it.
VTMQRCodeReadFunction readFunction() {
  // Initialised once, even with several threads calling; a failed load is remembered too, so it is
  // not tried again in this process.
  static const VTMQRCodeReadFunction function = []() -> VTMQRCodeReadFunction {
    for (const char* path : {ORVALO_QRCODE_MODULE_INSTALLED, ORVALO_QRCODE_MODULE_BUILT}) {
      if (void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL))
        return reinterpret_cast<VTMQRCodeReadFunction>(::dlsym(module, kVTMQRCodeReadSymbol));
    }
    const char* reason = ::dlerror();
    QN_LOG_ERROR("VTMQRCodeReader", reason ? reason : "The QR-code module could not be loaded");
    return nullptr;
  }();
  return function;
}

}  // namespace

std::optional<std::string> VTMReadQRCode(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  const VTMQRCodeReadFunction read = readFunction();
  if (!read) return std::nullopt;
  // Transparent pixels (screenshots with an alpha channel) read as white.
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(Qt::white);
  {
    QPainter painter(&opaque);
    painter.drawImage(0, 0, image);
  }
  const QImage gray = opaque.convertToFormat(QImage::Format_Grayscale8);
  std::optional<std::string> text;
  // QImage pads its lines to 4 bytes, so the stride is passed apart from the width: 101 gray
  // pixels take 104 bytes. The captureless lambda fits a plain function pointer and reaches the
  // result through the context argument.
  const bool found = read(
      gray.constBits(), gray.width(), gray.height(), static_cast<int>(gray.bytesPerLine()),
      [](const char* data, std::size_t length, void* context) {
        *static_cast<std::optional<std::string>*>(context) = std::string(data, length);
      },
      &text);
  if (!found) return std::nullopt;
  return text;
}
