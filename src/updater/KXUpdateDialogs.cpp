#include "updater/KXUpdateDialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <memory>

#include "platform/App.h"

namespace KXUpdate {
namespace {
// One box of each kind: asking again changes and fronts the box that is open, so that no box
// waits unseen under another.
QPointer<QMessageBox>& openAlert() {
  static QPointer<QMessageBox> box;
  return box;
}

struct Question {
  QPointer<QMessageBox> box;
  // The same box by identity only: while it is being destroyed it is no longer a QMessageBox.
  const QObject* boxObject = nullptr;
  std::shared_ptr<std::function<void(bool)>> answer;
};

Question& openQuestion() {
  static Question q;
  return q;
}

// Above every window of ours, with the focus: the box was asked for by a person or waits for one.
void bringForward(QMessageBox* box) {
  if (box->isMinimized()) box->showNormal();
  else box->show();
  box->raise();
  platform::App::shared().activateWindow(box->windowHandle());
}
}  // namespace

void presentAlert(const QString& title, const QString& message) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  QPointer<QMessageBox>& box = openAlert();
  // A box already closed is on its way out.
  if (!box || !box->isVisible()) {
    box = new QMessageBox(QMessageBox::Information, QString(), title, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
  }
  box->setText(title);
  box->setInformativeText(message);
  bringForward(box);
}

void presentInstallQuestion(const QString& version, qint64 build, std::function<void(bool)> answer) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    answer(false);
    return;
  }
  Question& q = openQuestion();
  // A question still open was not answered in time: it counts as "Later" already.
  if (q.answer && *q.answer) std::exchange(*q.answer, nullptr)(false);
  q.answer = std::make_shared<std::function<void(bool)>>(std::move(answer));
  if (!q.box || !q.box->isVisible()) {
    auto* box = new QMessageBox(QMessageBox::Information, QString(), QStringLiteral("A new version is available"));
    QPushButton* install = box->addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    box->setEscapeButton(later);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [install](QAbstractButton* b) {
      const auto& once = openQuestion().answer;
      if (once && *once) std::exchange(*once, nullptr)(b == static_cast<QAbstractButton*>(install));
    });
    QObject::connect(box, &QObject::destroyed, [](QObject* gone) {
      // A box that was already closed when a newer one took the question leaves that one be.
      if (openQuestion().boxObject != gone) return;
      openQuestion().boxObject = nullptr;
      const auto& once = openQuestion().answer;
      if (once && *once) std::exchange(*once, nullptr)(false);
    });
    q.box = box;
    q.boxObject = box;
  }
  q.box->setInformativeText(
      QStringLiteral("v%1 (%2) is ready. Install it now? The app will relaunch.").arg(version).arg(build));
  bringForward(q.box);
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
