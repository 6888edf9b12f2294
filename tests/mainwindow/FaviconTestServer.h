#pragma once
// A local web server for the favicon and icon tests (favicon_server.py on 127.0.0.1) and the transport that
// points every connection of the fetcher at it. Any connection to another address is refused and recorded,
// and the fixture fails the test for it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "mainwindow/icons/VTFavicon.h"
#include "platform/dispatch/Dispatch.h"

namespace favicon_test {

struct Request {
  std::string host;
  std::string path;
  std::string userAgent;
  std::string cookie;
};

class Server {
 public:
  Server() {
    routesPath_ = (folder_ / "routes.json").string();
    logPath_ = (folder_ / "requests.jsonl").string();
    setRoutes(QJsonObject());
    process_.setProgram(QStringLiteral("python3"));
    process_.setArguments({QStringLiteral(ORVALO_SOURCE_DIR "/tests/mainwindow/favicon_server.py"),
                           QString::fromStdString(routesPath_), QString::fromStdString(logPath_)});
    process_.start();
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(10000)) {
      ADD_FAILURE() << "the test server did not start";
      return;
    }
    port_ = QString::fromUtf8(process_.readLine()).trimmed().toInt();
  }
  ~Server() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const orv::test::TempDir& folder() const { return folder_; }

  // Replaces the routes ("host/path" -> reply, see favicon_server.py).
  void setRoutes(const QJsonObject& routes) {
    QFile file(QString::fromStdString(routesPath_));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(routes).toJson());
  }

  // A PNG file of one colour, for routes' "file".
  std::string pngFile(const std::string& name, QSize size, QColor color) const {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    const std::string path = (folder_ / name).string();
    image.save(QString::fromStdString(path), "PNG");
    return path;
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream log(logPath_);
    std::string line;
    while (std::getline(log, line)) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      out.push_back({o.value("host").toString().toStdString(), o.value("path").toString().toStdString(),
                     o.value("userAgent").toString().toStdString(), o.value("cookie").toString().toStdString()});
    }
    return out;
  }
  // "host/path" of every request, in order.
  std::vector<std::string> requestedAddresses() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.host + r.path);
    return out;
  }

  // Every connection goes to this server from a worker thread; a connection anywhere else, or one made on the
  // main thread, is refused and recorded.
  std::shared_ptr<VTFaviconTransport> transport() {
    auto transport = std::make_shared<VTFaviconTransport>();
    transport->connectTo = {"::127.0.0.1:" + std::to_string(port_)};
    transport->proxy = "";
    const int port = port_;
    auto guard = guard_;
    transport->allowConnection = [port, guard](const std::string& address, int connectPort) {
      const bool onMain = orv::isMainThread();  // network work never runs on the main thread
      if (address == "127.0.0.1" && connectPort == port && !onMain) return true;
      std::lock_guard<std::mutex> lock(guard->mutex);
      guard->violations.push_back((onMain ? "on the main thread: " : "") + address + ":" + std::to_string(connectPort));
      return false;
    };
    return transport;
  }
  std::vector<std::string> violations() const {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    return guard_->violations;
  }

 private:
  struct Guard {
    std::mutex mutex;
    std::vector<std::string> violations;
  };
  orv::test::TempDir folder_;
  std::string routesPath_;
  std::string logPath_;
  QProcess process_;
  int port_ = 0;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
};

// A transport for tests that must not reach any network: every connection is refused and counted.
inline std::shared_ptr<VTFaviconTransport> refusingTransport(std::shared_ptr<std::atomic<int>> attempts) {
  auto transport = std::make_shared<VTFaviconTransport>();
  transport->proxy = "";
  transport->connectTo = {"::127.0.0.1:9"};
  transport->allowConnection = [attempts](const std::string&, int) {
    ++*attempts;
    return false;
  };
  return transport;
}

// Runs the main queue until the condition holds (at most 20 s).
inline bool waitUntil(const std::function<bool()>& condition) {
  return orv::test::waitFor(condition, std::chrono::seconds(20));
}

}  // namespace favicon_test
