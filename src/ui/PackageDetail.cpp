/*
 * Turns one package into a scrolling page: title, status card, shipment card and a row of action
 * pills. Small functions without widgets first reduce the package to texts, label and value rows,
 * and actions, leaving out what it does not have; the constructor then lays these out from top to
 * bottom. The page is built once from the package it is given, and nothing here updates it when
 * the model changes. Status actions go to the caller's `change` when there is one, otherwise to
 * the model.
 */
#include "ui/PackageDetail.h"

#include <QPointer>

#include "core/AppModel.h"
#include "core/Format.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/Links.h"

namespace {

// Ten characters are the yyyy-MM-dd part, so a full timestamp gives the day as written, with no
// time zone conversion.
std::optional<QDate> dayOf(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return Dates::parseIsoDay(text->left(10));
}

// A tracking number stays on one line in a fixed-pitch font and can be selected for copying. Other
// values wrap, so their label is aligned to the top, beside the first line.
QWidget* detailRow(const QString& label, const QString& value, bool tracking) {
  auto* w = new QWidget;
  auto* l = stack::h(w, 8);
  auto* name = new Text(label, Fonts::system(12), Color::aSecondary);
  name->setFixedWidth(90);
  auto* v = new Text(value, tracking ? Fonts::mono(12) : Fonts::system(12), Color::aText);
  if (tracking) v->setSelectable(true);
  else v->setWrap(true);
  const Qt::Alignment align = tracking ? Qt::AlignVCenter : Qt::AlignTop;
  l->addWidget(name, 0, align);
  l->addWidget(v, tracking ? 0 : 1, align);
  if (tracking) l->addStretch(1);
  return w;
}
}  // namespace

std::vector<PackageAction> packageActions(AppModel& model, const Package& p, StatusChange change) {
  std::vector<PackageAction> out;
  // An address that Links would refuse gets no pill at all, instead of one that does nothing.
  if (p.trackingURL && Links::webAddress(*p.trackingURL))
    out.push_back({QStringLiteral("Track on carrier site"), [url = *p.trackingURL] { Links::open(url); }});
  // The actions may be run after the model is gone, so they hold a guarded pointer, and their own
  // copy of the package.
  const QPointer<AppModel> m(&model);
  auto set = [m, p, change](const QString& status) {
    if (change) change(p, status);
    else if (m) (void)m->setPackageStatus(p, status);
  };
  // Each action is left out when the package is already in that state: a received package offers
  // only Archive, an archived one only Mark received, any other status both.
  if (p.status != QLatin1String("received"))
    out.push_back({QStringLiteral("Mark received"), [set] { set(QStringLiteral("received")); }});
  if (p.status != QLatin1String("archived"))
    out.push_back({QStringLiteral("Archive"), [set] { set(QStringLiteral("archived")); }});
  return out;
}

// The carrier's name wins; a bare code is shown in capitals, "abc" as "ABC".
std::optional<QString> carrierText(const Package& p) {
  if (p.carrierName) return p.carrierName;
  if (p.carrier) return p.carrier->toUpper();
  return std::nullopt;
}

// For these two statuses the problem is named in place of the usual line about when the package
// comes.
QString stateText(const Package& p, const QDateTime& now) {
  if (p.status == QLatin1String("delayed") || p.status == QLatin1String("exception")) return p.statusName();
  return p.whenLine(now);
}

QString PackageDetail::subtitle(const Package& p) {
  QStringList parts;
  if (p.merchant) parts << *p.merchant;
  if (p.orderNumber) parts << QStringLiteral("Order ") + *p.orderNumber;
  return parts.join(Fonts::kSeparator);
}

// The status name already stands right above this note in the card, so an update with exactly the
// same text is dropped.
std::optional<QString> PackageDetail::carrierNote(const Package& p) {
  if (p.lastUpdate && *p.lastUpdate != p.statusName()) return p.lastUpdate;
  return std::nullopt;
}

PackageDetail::Rows PackageDetail::statusRows(const Package& p) {
  Rows rows;
  if (auto day = dayOf(p.eta)) rows.emplace_back(QStringLiteral("Expected"), Dates::weekdayDay(*day));
  if (p.deliveredAt)
    rows.emplace_back(QStringLiteral("Delivered"),
                      Dates::weekdayDay(*p.deliveredAt) + QStringLiteral(", ") + Dates::clock(*p.deliveredAt));
  if (auto day = dayOf(p.returnBy)) rows.emplace_back(QStringLiteral("Return by"), Dates::weekdayDay(*day));
  return rows;
}

PackageDetail::Rows PackageDetail::shipmentRows(const Package& p) {
  Rows rows;
  if (auto carrier = carrierText(p)) rows.emplace_back(QStringLiteral("Carrier"), *carrier);
  // The constructor picks the tracking style by this label, so the two texts must change together.
  if (p.trackingNumber) rows.emplace_back(QStringLiteral("Tracking"), *p.trackingNumber);
  if (p.total) rows.emplace_back(QStringLiteral("Total"), Money::format(*p.total, p.currency));
  if (!p.items.isEmpty()) rows.emplace_back(QStringLiteral("Items"), p.items.join(QStringLiteral(", ")));
  return rows;
}

PackageDetail::PackageDetail(AppModel& model, const Package& package, StatusChange change, QWidget* parent)
    : QScrollArea(parent), package_(package) {
  auto* body = stack::scroll(this);
  auto* l = stack::v(body, 14);
  l->setAlignment(Qt::AlignTop);

  auto* titleBlock = new QWidget;
  auto* tl = stack::v(titleBlock, 4);
  auto* title = new Text(package.title, Fonts::serif(22), Color::aText);
  title->setWrap(true);
  tl->addWidget(title);
  auto* sub = new Text(subtitle(package), Fonts::system(12), Color::aMeta);
  sub->setWrap(true);
  tl->addWidget(sub);
  l->addWidget(titleBlock);

  auto* status = new Card;
  status->add(new SectionHeader(QStringLiteral("Status")));
  // Only an exception is coloured as an error; a delayed package keeps the normal text colour.
  const bool exception = package.status == QLatin1String("exception");
  status->add(
      new Text(package.statusName(), Fonts::system(15, QFont::DemiBold), exception ? Color::aError : Color::aText));
  if (auto note = carrierNote(package)) {
    auto* n = new Text(*note, Fonts::system(12), Color::aSecondary);
    n->setWrap(true);
    status->add(n);
  }
  for (const auto& [label, value] : statusRows(package)) status->add(detailRow(label, value, false));
  l->addWidget(status);

  auto* shipment = new Card;
  shipment->add(new SectionHeader(QStringLiteral("Shipment")));
  for (const auto& [label, value] : shipmentRows(package))
    shipment->add(detailRow(label, value, label == QLatin1String("Tracking")));
  l->addWidget(shipment);

  // The pills wrap onto a second line rather than push the cards wider than the detail.
  auto* actions = new QWidget;
  auto* al = stack::flow(actions, 8, 8);
  // `change` is moved away here, so it must not be used further down.
  for (auto& a : packageActions(model, package, std::move(change))) {
    // The flag is set by comparing titles, so this text has to match the one in packageActions.
    auto* pill = new Pill(a.title, a.title == QLatin1String("Track on carrier site"), a.run);
    // Heard without the page around it, "Archive" alone would not say which package goes.
    pill->setSubject(package.title);
    pills_.push_back(pill);
    al->addWidget(pill);
  }
  l->addWidget(actions);
  l->addStretch(1);
}

// Compiled here so that the model-facing views leave the shared controls free of the model.
#include "moc_PackageDetail.cpp"
