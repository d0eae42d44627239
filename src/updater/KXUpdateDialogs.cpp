#include "updater/KXUpdateDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/App.h"

namespace KXUpdate {

void presentAlert(const QString& title, const QString& message) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  auto* box = new QMessageBox(QMessageBox::Information, QString(), title, QMessageBox::Ok);
  box->setInformativeText(message);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
  platform::App::shared().activate(true);
}

void presentInstallQuestion(const QString& version, qint64 build, std::function<void(bool)> answer) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    answer(false);
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Information, QString(), QStringLiteral("A new version is available"));
  box->setInformativeText(QStringLiteral("v%1 (%2) is ready. Install it now? The app will relaunch.").arg(version).arg(build));
  QPushButton* install = box->addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
  QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  box->setEscapeButton(later);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
  QObject::connect(box, &QMessageBox::buttonClicked, box, [install, once](QAbstractButton* b) {
    if (*once) std::exchange(*once, nullptr)(b == static_cast<QAbstractButton*>(install));
  });
  QObject::connect(box, &QObject::destroyed, [once] {
    if (*once) std::exchange(*once, nullptr)(false);
  });
  box->show();
  platform::App::shared().activate(true);
}

void endSheets() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog && dialog->isVisible() && dialog->windowModality() == Qt::WindowModal && dialog->parentWidget())
      dialog->reject();
  }
}

}  // namespace KXUpdate
