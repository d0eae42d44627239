#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

// The application delegate. For now it only takes the arguments that later launches hand to
// the running copy (a tidewick:// callback URL, or a plain relaunch).
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(QObject* parent = nullptr);

  QString lastURL() const { return lastURL_; }

 public slots:
  // args[0] is the later copy's program path.
  void open(const QStringList& args);

 private:
  QString lastURL_;
};
