#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "core/TidewickSection.h"
#include "ui/Controls.h"

class AppModel;
struct Review;
class SymbolView;

// One row of the sidebar: symbol, title, optional count badge.
class SidebarRow : public QuietButton {
  Q_OBJECT
 public:
  SidebarRow(TidewickSection section, bool selected, std::optional<int> badge, std::function<void()> action,
             QWidget* parent = nullptr);
  static QString title(TidewickSection s);
  static QString symbol(TidewickSection s);
  TidewickSection section() const { return section_; }
  bool selected() const { return selected_; }
  std::optional<int> badge() const { return badge_; }
  void setSelected(bool on);
  void setBadge(std::optional<int> badge);
  QColor background() const;
  int rowHeight() const;
  QString accessibleLabel() const override { return title(section_); }
  // A bare number says nothing read aloud: "3 new".
  QString accessibleDetail() const override;
  std::optional<bool> accessibleToggled() const override { return selected_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void applyFinger();
  TidewickSection section_;
  bool selected_;
  std::optional<int> badge_;
  SymbolView* icon_;
  Text* title_;
  QWidget* badgeView_;
};

// The left column: brand row, one row per section, the signed-in e-mail at the bottom.
class Sidebar : public QWidget {
  Q_OBJECT
 public:
  Sidebar(AppModel& model, std::function<TidewickSection()> section, const std::function<void(TidewickSection)>& choose,
          QWidget* parent = nullptr);
  // The count shown on a section's row, or nothing for no badge.
  static std::optional<int> badge(TidewickSection s, const std::optional<Review>& review, int unseenCount);
  std::optional<int> badge(TidewickSection s) const;
  SidebarRow* row(TidewickSection s) const;
  Text* emailLine() const { return email_; }
  // Re-reads the selection and the model.
  void sync();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  AppModel& model_;
  std::function<TidewickSection()> section_;
  std::vector<SidebarRow*> rows_;
  Text* email_;
};

// The main window's root view: sidebar and the page of the chosen section.
class MainView : public QWidget {
  Q_OBJECT
 public:
  enum class Page { signIn, today, packages, alerts, settings };
  // The page the column shows: every section but settings shows the sign-in view while
  // nobody is signed in.
  static Page pageFor(bool signedIn, TidewickSection section);

  // The sign-in and settings views come from the panel library, which builds on this one:
  // whoever makes the view hands in their maker, which outlives it. Without one those two pages
  // stay empty.
  class Pages {
   public:
    virtual ~Pages() = default;
    virtual QWidget* signInView(AppModel& model) const = 0;
    virtual QWidget* settingsView(AppModel& model) const = 0;
  };

  MainView(AppModel& model, TidewickSection section, const Pages* pages = nullptr, QWidget* parent = nullptr);
  TidewickSection section() const { return section_; }
  // What a sidebar click does: shows the section, never touching the model's request.
  void setSection(TidewickSection s);
  Page page() const { return pageKind_; }
  QWidget* pageView() const { return page_; }
  Sidebar* sidebar() const { return sidebar_; }

  // The window's content drawn off screen at a fixed size, in the given appearance and scale.
  static QImage snapshot(AppModel& model, TidewickSection section, bool dark, QSize size = {1000, 660},
                         qreal scale = 1.0, const Pages* pages = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void takeRequest();
  void showPage();
  AppModel& model_;
  const Pages* pages_;
  TidewickSection section_;
  Sidebar* sidebar_;
  QWidget* column_;
  QPointer<QWidget> page_;
  Page pageKind_ = Page::today;
  bool built_ = false;
};
