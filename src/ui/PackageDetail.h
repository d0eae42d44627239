#pragma once
#include <QDateTime>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/Records.h"
#include "ui/Controls.h"

class AppModel;
class Pill;

// The three things a user can do to a package, where they apply: open the carrier's tracking
// page (only a web address), mark it received, archive it. Shared by the row menu and the
// detail's pills. Each acts on the package by its id and holds the model weakly, so a menu
// left open across a refresh or the model's end stays safe.
// A view that tells what a status change did hands its own way in; without one the model is
// asked directly.
using PackageAction = MenuItem;
using StatusChange = std::function<void(const Package&, const QString& status)>;
std::vector<PackageAction> packageActions(AppModel& model, const Package& p, StatusChange change = {});
// The carrier as shown: its name, else its code in capitals, else nothing.
std::optional<QString> carrierText(const Package& p);
// The state as a row shows it: the status name when delayed or failed, else the arrival line.
QString stateText(const Package& p, const QDateTime& now);

// Everything known about one package: title block, status card, shipment card, action pills.
class PackageDetail : public QScrollArea {
  Q_OBJECT
 public:
  PackageDetail(AppModel& model, const Package& package, StatusChange change = {}, QWidget* parent = nullptr);
  using Rows = std::vector<std::pair<QString, QString>>;  // label, value
  // "merchant · Order number", parts that are present.
  static QString subtitle(const Package& p);
  // The status card's dated rows ("Expected", "Delivered", "Return by") that are present.
  static Rows statusRows(const Package& p);
  // The carrier note under the status line, when it says something the status does not.
  static std::optional<QString> carrierNote(const Package& p);
  // The shipment card's rows that are present.
  static Rows shipmentRows(const Package& p);
  const Package& package() const { return package_; }
  std::vector<Pill*> pills() const { return pills_; }

 private:
  Package package_;
  std::vector<Pill*> pills_;
};
