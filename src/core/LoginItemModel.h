#pragma once
#include <QObject>
#include <QString>

// Open at login: the desktop's autostart entry, asked for through the login-item gate, which lets
// only an installed copy ask. A demo model reads on and changes nothing.
class LoginItemModel : public QObject {
  Q_OBJECT
 public:
  explicit LoginItemModel(bool demo, QObject* parent = nullptr) : QObject(parent), demo_(demo) {}

  bool on() const;
  bool needsApproval() const;
  // A copy the gate refuses, or an error of the desktop, is reported through failed().
  void set(bool on);
  // Once per install: an installed copy whose item was never registered turns it on.
  void pushOnce();

 signals:
  // The login item may have changed: read it again.
  void changed();
  // The sentence to show for a change that could not be made.
  void failed(const QString& text);

 private:
  const bool demo_;
};
