/*
 * Keeps one about window and reuses it while it is open. show() builds the dialog when the slot is
 * empty, then fill() writes the details into labels it finds by object name, so the names given in
 * build() and looked up in fill() must stay the same.
 */
#include "system/AboutPanel.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/App.h"

namespace AboutPanel {
namespace {
constexpr int kIconSize = 64;
constexpr int kMinimumWidth = 280;
// What a title bar takes beside its title: the buttons, the icon, the margins.
constexpr int kTitleBarAllowance = 160;

// QPointer turns null when the dialog is destroyed, so a closed panel reads as none here and the
// next show() builds another.
QPointer<QDialog>& slot() {
  static QPointer<QDialog> panel;
  return panel;
}

QLabel* line(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setAlignment(Qt::AlignHCenter);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QDialog* build() {
  auto* panel = new QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // Without this a closed dialog would only be hidden, and the slot would go on holding it.
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setWindowModality(Qt::NonModal);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(6);
  auto* icon = new QLabel(panel);
  icon->setObjectName(QStringLiteral("icon"));
  icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(icon);
  QLabel* name = line(panel, QStringLiteral("name"));
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  name->setFont(bold);
  column->addWidget(name);
  column->addWidget(line(panel, QStringLiteral("version")));
  column->addWidget(line(panel, QStringLiteral("copyright")));
  return panel;
}

void fill(QDialog* panel, const AboutDetails& d) {
  const QString title = QStringLiteral("About ") + d.name;
  panel->setWindowTitle(title);
  panel->setAccessibleName(title);
  const QIcon icon = d.icon.isNull() ? QApplication::windowIcon() : d.icon;
  auto* iconLabel = panel->findChild<QLabel*>(QStringLiteral("icon"));
  iconLabel->setPixmap(icon.pixmap(kIconSize, kIconSize));
  iconLabel->setVisible(!icon.isNull());
  panel->findChild<QLabel*>(QStringLiteral("name"))->setText(d.name);
  // A hidden label takes no room in the column, so an empty text leaves no gap.
  for (const auto& [key, text] :
       {std::pair{"version", versionLine(d.version, d.build)}, std::pair{"copyright", d.copyright}}) {
    auto* label = panel->findChild<QLabel*>(QString::fromLatin1(key));
    label->setText(text);
    label->setVisible(!text.isEmpty());
  }
  // Wide enough that the title bar shows the whole title.
  const int titleWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title);
  // A title 200 wide asks for 360; one 100 wide asks for 260, and the minimum of 280 wins.
  panel->setMinimumWidth(std::max(kMinimumWidth, titleWidth + kTitleBarAllowance));
  panel->adjustSize();
}
}  // namespace

QString versionLine(const QString& version, const QString& build) {
  if (version.isEmpty() && build.isEmpty()) return {};
  if (build.isEmpty()) return QStringLiteral("Version ") + version;
  if (version.isEmpty()) return QStringLiteral("Build ") + build;
  // The two-argument arg() fills both places in one pass, so a version that itself contains %2
  // stays as it is.
  return QStringLiteral("Version %1 (%2)").arg(version, build);
}

QDialog* show(const AboutDetails& details) {
  QPointer<QDialog>& panel = slot();
  if (!panel) panel = build();
  fill(panel, details);
  // show() alone would leave a minimised window minimised.
  if (panel->isMinimized()) panel->showNormal();
  else panel->show();
  panel->raise();
  // The native window exists only once the panel has been shown, so activation comes last.
  platform::App::shared().activateWindow(panel->windowHandle());
  return panel;
}

QDialog* current() { return slot(); }
}  // namespace AboutPanel
