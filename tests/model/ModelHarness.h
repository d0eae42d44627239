#pragma once
#include <QCoroTask>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "FakeNotifyServer.h"
#include "StandIn.h"
#include "codes/CodeBridge.h"
#include "core/AppModel.h"
#include "platform/Defaults.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Spin.h"

// A scripted answer of the stand-in.
inline standin::Script reply(int status, std::string body, int delayMs = 0, int times = -1) {
  standin::Script s;
  s.status = status;
  s.body = std::move(body);
  s.delayMs = delayMs;
  s.times = times;
  return s;
}

// One stand-in service, one notification server and a throwaway profile per test; the model
// is built after the profile's defaults point it at the stand-in.
class ModelHarness {
 public:
  // The profile is fixed at first use for the whole process: make it before anything reads it.
  static void useThrowawayProfile() {
    static QTemporaryDir dir;
    setenv("TIDEWICK_PROFILE_DIR", qPrintable(dir.path()), 1);
  }

  ModelHarness() {
    clearStores();
    service.start();
    Profile::defaults().set(Settings::apiBase.key(), QString::fromStdString(service.apiBase()));
    server.start();
    notes = std::make_unique<platform::Notifications>(QDBusConnection::sessionBus());
  }
  // Requests still on their way end before the models and the service go.
  ~ModelHarness() {
    for (auto& m : models) settle(*m);
    models.clear();
    clearStores();
  }

  // A live model; `bridge`, when given, in place of the one on the support folder's socket.
  AppModel* makeModel(std::unique_ptr<codes::CodeBridge> bridge = nullptr) {
    models.push_back(bridge ? std::make_unique<AppModel>(false, std::move(bridge)) : std::make_unique<AppModel>(false));
    models.back()->setNotifications(notes.get());
    return models.back().get();
  }

  // Waits until every operation the model started has ended.
  static bool settle(AppModel& m, int ms = kPatienceMs) {
    return spinUntil([&] { return m.busy() == 0; }, ms);
  }

  // Both stores of the profile: the model's, and the application's own, where the window's last
  // frame and presence's first-launch mark are kept (a frame left by an earlier test opens the
  // next test's window at that size, not at the first launch's).
  static void clearStores() {
    Profile::defaults().clear();
    platform::Defaults::standard().clear();
  }

  bool signIn(AppModel& m) {
    const auto err = QCoro::waitFor(m.signInWithToken(QString::fromStdString(service.token())));
    return !err && settle(m);
  }

  standin::StandIn service;
  FakeNotifyServer server;
  std::unique_ptr<platform::Notifications> notes;
  std::vector<std::unique_ptr<AppModel>> models;
};
