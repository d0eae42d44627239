#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QEnterEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QWindow>

#include "UiKit.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "model/ModelHarness.h"
#include "platform/Appearance.h"
#include "platform/Defaults.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "support/Await.h"
#include "system/TouchDensity.h"
#include "ui/AlertsView.h"
#include "ui/Containers.h"
#include "ui/Links.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"
#include "ui/PackagesView.h"
#include "ui/TodayView.h"

namespace {

using uikit::pkg;
using uikit::settle;

QJsonObject packageJson(const QString& id, const QString& status = "in_transit") {
  return {{"id", id}, {"title", "Package " + id}, {"status", status}};
}

std::string body(const char* key, const QJsonArray& list) {
  return QJsonDocument(QJsonObject{{key, list}}).toJson(QJsonDocument::Compact).toStdString();
}

// The window over a live model signed in to the local stand-in service; each test shapes what
// the service answers and lets the model fetch it.
struct Window : ::testing::Test {
  std::unique_ptr<ModelHarness> h;
  AppModel* signedInModel = nullptr;
  AppModel* model = nullptr;
  // The sign-in and settings pages, when a test hands some in.
  const MainView::Pages* pages = nullptr;
  std::unique_ptr<MainView> view;

  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    signedInModel = h->makeModel();
    model = signedInModel;
    ASSERT_TRUE(h->signIn(*model));
  }
  void TearDown() override {
    view.reset();
    if (model) ModelHarness::settle(*model);
  }
  void open(TidewickSection s) {
    view = std::make_unique<MainView>(*model, s, pages);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(1000, 660);
    view->show();
    settle();
  }
  template <typename T>
  T* page() {
    return qobject_cast<T*>(view->pageView());
  }
  void servePackages(const QJsonArray& list) {
    h->service.script("GET", "/api/v1/packages", reply(200, body("packages", list)));
    QCoro::waitFor(model->refreshPackages());
    settle();
  }
  void serveAlerts(const QJsonArray& list, int times = -1) {
    h->service.script("GET", "/api/v1/alerts", reply(200, body("alerts", list), 0, times));
    QCoro::waitFor(model->refreshAlerts());
    settle();
  }
};

TEST_F(Window, RequestedSectionSwitchesAndResets) {
  open(TidewickSection::today);
  ASSERT_TRUE(page<TodayView>());
  model->setRequestedSection(TidewickSection::alerts);
  EXPECT_EQ(view->section(), TidewickSection::alerts);
  EXPECT_FALSE(model->requestedSection());
  EXPECT_TRUE(page<AlertsView>());
  // A sidebar click changes the page without touching the request.
  int requests = 0;
  auto c = QObject::connect(model, &AppModel::requestedSectionChanged, [&] { ++requests; });
  view->sidebar()->row(TidewickSection::packages)->click();
  settle();
  EXPECT_TRUE(page<PackagesView>());
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(view->sidebar()->row(TidewickSection::packages)->selected());
  QObject::disconnect(c);
  model->setRequestedSection(TidewickSection::alerts);
  EXPECT_EQ(view->section(), TidewickSection::alerts);
  model->setRequestedSection(std::nullopt);
  EXPECT_EQ(view->section(), TidewickSection::alerts);
  // A request written before the window exists is taken when it opens.
  view.reset();
  model->setRequestedSection(TidewickSection::packages);
  open(TidewickSection::today);
  EXPECT_EQ(view->section(), TidewickSection::packages);
  EXPECT_FALSE(model->requestedSection());
}

TEST_F(Window, SignedOutShowsSignInExceptForSettings) {
  struct Labels : MainView::Pages {
    QWidget* signInView(AppModel&) const override { return new QLabel("sign in"); }
    QWidget* settingsView(AppModel&) const override { return new QLabel("settings"); }
  } labels;
  pages = &labels;
  model = h->makeModel();
  ASSERT_FALSE(model->signedIn());
  open(TidewickSection::alerts);
  EXPECT_EQ(view->page(), MainView::Page::signIn);
  EXPECT_EQ(qobject_cast<QLabel*>(view->pageView())->text(), "sign in");
  EXPECT_TRUE(view->sidebar()->emailLine()->isHidden());
  EXPECT_EQ(view->sidebar()->row(TidewickSection::alerts)->selected(), true);
  view->setSection(TidewickSection::settings);
  EXPECT_EQ(qobject_cast<QLabel*>(view->pageView())->text(), "settings");
  view->setSection(TidewickSection::today);
  // Once the sign-in completes the chosen page shows at once.
  ASSERT_TRUE(h->signIn(*model));
  settle();
  EXPECT_TRUE(page<TodayView>());
  EXPECT_FALSE(view->sidebar()->emailLine()->isHidden());
  EXPECT_EQ(view->sidebar()->emailLine()->text(), model->email());
  view.reset();
  ModelHarness::settle(*model);
  pages = nullptr;
  model = signedInModel;
}

TEST_F(Window, ShowingAlertsClearsTheUnseenCount) {
  model->setUnseenCount(4);
  open(TidewickSection::today);
  EXPECT_EQ(view->sidebar()->row(TidewickSection::alerts)->badge(), 4);
  model->setRequestedSection(TidewickSection::alerts);
  settle();
  EXPECT_EQ(model->unseenCount(), 0);
  EXPECT_FALSE(view->sidebar()->row(TidewickSection::alerts)->badge());
}

TEST_F(Window, SidebarRowsGrowInFingerModeAndHighlight) {
  open(TidewickSection::today);
  auto* row = view->sidebar()->row(TidewickSection::today);
  auto* other = view->sidebar()->row(TidewickSection::packages);
  auto hover = [](QWidget* w) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(w, &e);
  };
  EXPECT_EQ(other->background().alpha(), 0);
  hover(other);
  hover(row);
  EXPECT_EQ(other->background(), QColor(Color::aWash));
  EXPECT_EQ(row->background(), paint::withOpacity(Color::aGoldFill, 0.2));
  EXPECT_EQ(row->height(), 30);
  TouchDensity::shared().setFinger(true);
  settle();
  EXPECT_EQ(row->height(), 44);
  TouchDensity::shared().setFinger(false);
  settle();
  EXPECT_EQ(row->height(), 30);
}

// A long error without a break opportunity wraps anywhere within the page's width and takes a
// few lines at most, never a page of its own.
TEST(ErrorLineSpace, ALongUnbrokenTextStaysInTheWidthAndAFewLines) {
  QWidget host;
  auto* l = new QVBoxLayout(&host);
  l->setContentsMargins(0, 0, 0, 0);
  auto* line = new ErrorLine(QString(200 * 1024, u'x'));
  l->addWidget(line);
  l->addStretch(1);
  host.setAttribute(Qt::WA_DontShowOnScreen);
  host.resize(400, 300);
  host.show();
  settle();
  EXPECT_LE(line->geometry().right(), host.width());
  EXPECT_LE(line->height(), 6 * line->fontMetrics().lineSpacing());
  EXPECT_LE(host.minimumSizeHint().width(), 400);
}

TEST(ErrorLineSpace, NoTextTakesNoSpace) {
  QWidget host;
  auto* l = new QVBoxLayout(&host);
  l->setSpacing(14);
  l->setContentsMargins(0, 0, 0, 0);
  auto* a = new QLabel("above");
  auto* line = new ErrorLine(std::nullopt);
  auto* b = new QLabel("below");
  l->addWidget(a);
  l->addWidget(line);
  l->addWidget(b);
  host.setAttribute(Qt::WA_DontShowOnScreen);
  host.show();
  settle();
  const int gap = b->geometry().top() - a->geometry().bottom();
  line->setError(QString("The server answered 500."));
  settle();
  EXPECT_TRUE(line->isVisible());
  EXPECT_GT(b->geometry().top() - a->geometry().bottom(), gap);
  line->setError(std::nullopt);
  settle();
  EXPECT_EQ(b->geometry().top() - a->geometry().bottom(), gap);
  EXPECT_EQ(gap, 15);  // one spacing, nothing in between
}

TEST_F(Window, PackagesPageRowsSelectionAndDetail) {
  servePackages({packageJson("a"), packageJson("b"), packageJson("c", "exception")});
  open(TidewickSection::packages);
  auto* p = page<PackagesView>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->countLabel()->text(), "3 packages");
  ASSERT_EQ(p->rows().size(), 3u);
  for (auto* r : p->rows()) EXPECT_FALSE(r->selected());
  ASSERT_TRUE(p->detail());
  EXPECT_EQ(p->detail()->package().id, "a");
  // The list shares the width evenly with the detail up to its widest, 340.
  EXPECT_EQ(p->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly)->width(), 340);
  p->rows()[2]->click();
  settle();
  EXPECT_TRUE(p->rows()[2]->selected());
  EXPECT_EQ(p->detail()->package().id, "c");
  // With a finger each row grows by 5 points above and below.
  const int pointer = p->rows()[0]->sizeHint().height();
  TouchDensity::shared().setFinger(true);
  EXPECT_EQ(p->rows()[0]->sizeHint().height(), pointer + 10);
  TouchDensity::shared().setFinger(false);
  // A refresh that drops the chosen package falls back to the first, highlighting none.
  servePackages({packageJson("a"), packageJson("b")});
  EXPECT_EQ(p->detail()->package().id, "a");
  for (auto* r : p->rows()) EXPECT_FALSE(r->selected());
  servePackages({});
  EXPECT_FALSE(p->detail());
  EXPECT_TRUE(p->emptyLabel()->isVisible());
  EXPECT_EQ(p->emptyLabel()->text(), PackagesView::emptyText("active"));
  EXPECT_EQ(p->countLabel()->text(), "0 packages");
  // A chip writes the filter and the page asks for that filter's list once.
  h->service.clearRequests();
  p->chips()->chips()[1]->click();
  EXPECT_EQ(model->packageFilter(), "delivered");
  EXPECT_TRUE(spinUntil([&] { return h->service.count("GET", "/api/v1/packages?status=delivered") == 1; }));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(h->service.count("GET", "/api/v1/packages?status=delivered"), 1);
  settle();
  EXPECT_EQ(p->emptyLabel()->text(), "No packages here yet.");
}

TEST_F(Window, PackagesAddFlowKeepsErrorsAndIgnoresRepeats) {
  open(TidewickSection::packages);
  auto* p = page<PackagesView>();
  h->service.clearRequests();
  p->field()->setText("  \n ");
  p->add();
  EXPECT_FALSE(p->adding());
  EXPECT_FALSE(p->note());
  EXPECT_EQ(h->service.count("POST", "/api/v1/packages"), 0);

  h->service.script("POST", "/api/v1/packages",
                    reply(400, R"({"error":"That does not look like a package."})", 200, 1));
  p->field()->setText("hello there");
  QTest::keyClick(p->field(), Qt::Key_Return);
  EXPECT_TRUE(p->adding());
  EXPECT_EQ(p->addPill()->title(), "Adding");
  p->addPill()->click();  // ignored while one runs
  ASSERT_TRUE(spinUntil([&] { return !p->adding(); }));
  EXPECT_EQ(h->service.count("POST", "/api/v1/packages"), 1);
  EXPECT_EQ(p->noteLabel()->text(), "That does not look like a package.");
  EXPECT_EQ(p->noteLabel()->color().pair().light, Ink::error.light);
  EXPECT_EQ(p->field()->text(), "hello there");
  EXPECT_EQ(p->addPill()->title(), "Add");

  p->field()->setText("1Z999AA10123456784");
  p->add();
  ASSERT_TRUE(spinUntil([&] { return !p->adding(); }));
  ASSERT_TRUE(p->note());
  EXPECT_FALSE(p->note()->startsWith('!'));
  EXPECT_EQ(p->noteLabel()->color().pair().light, Ink::secondary.light);
  EXPECT_TRUE(p->field()->text().isEmpty());
}

TEST_F(Window, APageGoneBeforeItsRequestEndsIsLeftAlone) {
  open(TidewickSection::packages);
  h->service.script("POST", "/api/v1/packages", reply(400, R"({"error":"no"})", 300, 1));
  auto* p = page<PackagesView>();
  p->field()->setText("hello there");
  p->add();
  ASSERT_TRUE(p->adding());
  view->setSection(TidewickSection::alerts);  // the Packages page goes
  settle();
  EXPECT_TRUE(ModelHarness::settle(*model));
  settle();
  EXPECT_TRUE(page<AlertsView>());
}

TEST_F(Window, TodayCardsFollowTheReview) {
  h->service.script("GET", "/api/v1/packages/review", reply(404, "{}"));
  h->service.script("GET", "/api/v1/events", reply(200, R"({"events":[]})"));
  QCoro::waitFor(model->refreshPackages());
  QCoro::waitFor(model->refreshEvents());
  open(TidewickSection::today);
  auto* t = page<TodayView>();
  QStringList names;
  for (auto* c : t->cards()) names << c->objectName();
  EXPECT_EQ(names, TodayView::cardTitles(std::nullopt));
  EXPECT_EQ(t->header()->subtitleLabel()->text(), "Your daily package review and the alerts that fired");
  // A page left open past midnight shows the new day once the model changes.
  t->header()->setTitle("Sunday, yesterday");
  const QString noEvents = "When an alert fires, it lands here and as a notification on this computer.";
  bool explained = false;
  for (auto* text : t->cards().back()->findChildren<Text*>()) explained |= text->text() == noEvents;
  EXPECT_TRUE(explained);

  QJsonArray seven;
  for (int i = 0; i < 7; ++i) seven << packageJson(QString::number(i));
  h->service.script("GET", "/api/v1/packages/review", reply(200, body("on_the_way", seven)));
  QJsonArray events;
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  for (int i = 0; i < 10; ++i) {
    QJsonObject e{{"id", QString::number(i)}, {"kind", "triggered"}, {"summary", "Back in stock"}, {"ts", now - i}};
    if (i) e["alert_id"] = QString("al%1").arg(i);
    events << e;
  }
  h->service.script("GET", "/api/v1/events", reply(200, body("events", events)));
  QCoro::waitFor(model->refreshPackages());
  QCoro::waitFor(model->refreshEvents());
  settle();
  EXPECT_EQ(t->header()->subtitleLabel()->text(), "7 on the way");
  EXPECT_EQ(t->header()->titleLabel()->text(), Dates::longDate(QDateTime::currentDateTime()));
  Card* onTheWay = t->cards()[3];
  EXPECT_EQ(onTheWay->objectName(), "On the way");
  EXPECT_EQ(onTheWay->findChildren<PackageLine*>().size(), 5);
  Card* fired = t->cards().back();
  const auto rows = fired->findChildren<HoverRow*>();
  ASSERT_EQ(rows.size(), 6);
  // The time and the summary share a baseline.
  auto baseline = [&](Text* t) {
    const QFontMetrics fm(t->font());
    const QRect c = t->contentsRect();
    return t->mapTo(rows[0], QPoint(0, c.top() + (c.height() - fm.height()) / 2 + fm.ascent())).y();
  };
  const auto texts = rows[0]->findChildren<Text*>();
  ASSERT_EQ(texts.size(), 2);  // the summary and the time (this event has no title)
  EXPECT_NEAR(baseline(texts[1]), baseline(texts[0]), 1);
  // Rows open the alert's page; one without an alert opens nothing.
  QList<QUrl> opened;
  {
    platform::ScopedOverride opener(Links::openerHook(), [&](const QUrl& u) { opened << u; });
    rows[0]->click();
    rows[1]->click();
  }
  EXPECT_EQ(opened, QList<QUrl>({*Links::alertPage("al1")}));
  // A package row switches to Packages through the request.
  onTheWay->findChildren<PackageLine*>().front()->click();
  settle();
  EXPECT_EQ(view->section(), TidewickSection::packages);
}

TEST_F(Window, AlertsVerbsAndBusyLifecycle) {
  QJsonArray alerts = {QJsonObject{{"id", "a1"}, {"title", "Lamp"}, {"status", "active"}},
                       QJsonObject{{"id", "a2"}, {"title", "Camera"}, {"status", "paused"}},
                       QJsonObject{{"id", "a3"}, {"title", "Desk"}, {"status", "archived"}}};
  serveAlerts(alerts);
  open(TidewickSection::alerts);
  auto* a = page<AlertsView>();
  auto titles = [&](const QString& id) {
    QStringList t;
    for (auto* p : a->rowPills(id)) t << p->title();
    return t;
  };
  EXPECT_EQ(titles("a1"), QStringList({"Check now", "Pause"}));
  EXPECT_EQ(titles("a2"), QStringList({"Check now", "Resume"}));
  EXPECT_EQ(titles("a3"), QStringList({"Check now"}));
  EXPECT_EQ(a->countLabel()->text(), "3 alerts");
  EXPECT_EQ(a->actionsColumn("a1")->width(), 168);
  // The name block's two lines stay together (2 points apart, centred) when its target grows
  // for a finger: the distance between their middles does not change.
  auto* name = a->findChild<QWidget*>("a1")->findChild<QuietButton*>("open");
  auto spread = [&] {
    settle();
    const auto lines = name->findChildren<Text*>();
    return lines.at(1)->mapTo(name, lines.at(1)->rect().center()).y() -
           lines.at(0)->mapTo(name, lines.at(0)->rect().center()).y();
  };
  const int apart = spread();
  TouchDensity::shared().setFinger(true);
  EXPECT_EQ(a->actionsColumn("a1")->width(), 200);
  EXPECT_GE(name->height(), 44);
  EXPECT_EQ(spread(), apart);
  TouchDensity::shared().setFinger(false);

  // A check held open by the service: the pill reads "Checking" until it ends; a second press
  // runs a second check without a second busy entry.
  h->service.clearRequests();
  h->service.script("POST", "/api/v1/alerts/a1/check", reply(200, "{}", 400));
  a->checkPill("a1")->click();
  EXPECT_EQ(a->busy(), QSet<QString>({"a1check"}));
  EXPECT_EQ(a->checkPill("a1")->title(), "Checking");
  a->checkPill("a1")->click();
  EXPECT_EQ(a->busy().size(), 1);
  ASSERT_TRUE(spinUntil([&] { return a->busy().isEmpty(); }));
  ASSERT_TRUE(ModelHarness::settle(*model));
  settle();
  EXPECT_EQ(h->service.count("POST", "/api/v1/alerts/a1/check"), 2);
  ASSERT_TRUE(a->checkPill("a1"));
  EXPECT_EQ(a->checkPill("a1")->title(), "Check now");
  // Pausing never marks the check pill.
  h->service.script("POST", "/api/v1/alerts/a1/pause", reply(200, "{}", 200));
  a->act(model->alerts().front(), "pause");
  EXPECT_EQ(a->busy(), QSet<QString>({"a1pause"}));
  EXPECT_EQ(a->checkPill("a1")->title(), "Check now");
  ASSERT_TRUE(spinUntil([&] { return a->busy().isEmpty(); }));
}

TEST_F(Window, AlertsCreateFlowAndFilter) {
  open(TidewickSection::alerts);
  auto* a = page<AlertsView>();
  h->service.clearRequests();
  a->field()->setText(" \t ");
  a->create();
  EXPECT_FALSE(a->working());
  EXPECT_FALSE(a->note());
  h->service.script("POST", "/api/v1/parse", reply(500, R"({"error":"The parser is down."})", 200, 1));
  a->field()->setText("  tell me when the lamp is back");
  QTest::keyClick(a->field(), Qt::Key_Return);
  EXPECT_TRUE(a->working());
  EXPECT_EQ(a->createPill()->title(), "Creating");
  a->create();  // ignored while one runs
  ASSERT_TRUE(spinUntil([&] { return !a->working(); }));
  EXPECT_EQ(h->service.count("POST", "/api/v1/parse"), 1);
  EXPECT_EQ(a->noteLabel()->text(), "The parser is down.");
  EXPECT_EQ(a->draft(), "  tell me when the lamp is back");  // kept, as typed
  ASSERT_TRUE(ModelHarness::settle(*model));

  // Choosing a chip sets the filter and asks once; showing the page asked nothing.
  EXPECT_EQ(h->service.count("GET", "/api/v1/alerts"), 0);
  a->chips()->chips()[2]->click();
  EXPECT_EQ(model->alertFilter(), "paused");
  EXPECT_TRUE(spinUntil([&] { return h->service.count("GET", "/api/v1/alerts?status=paused") == 1; }));
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(h->service.count("GET", "/api/v1/alerts?status=paused"), 1);
}

// A row's menu stays usable while a refresh rebuilds the rows under it (the rows go with
// deleteLater inside whatever event loop is running), and its items still act on the item
// they were opened for; once closed the menu is gone.
TEST_F(Window, ARowMenuOutlivesTheRowsRebuiltUnderIt) {
  servePackages({packageJson("a"), packageJson("b")});
  serveAlerts({QJsonObject{{"id", "a1"}, {"title", "Lamp"}, {"status", "active"}},
               QJsonObject{{"id", "a2"}, {"title", "Desk"}, {"status", "paused"}}});
  struct Case {
    TidewickSection section;
    std::function<QWidget*()> row;  // the first row of the page
    std::function<void()> change;   // a model change that rebuilds the rows
    QString item;                   // chosen once the row is gone
    std::pair<std::string, std::string> request;
  };
  const Case cases[] = {
      {TidewickSection::packages,
       [&] { return static_cast<QWidget*>(page<PackagesView>()->rows().front()); },
       [&] {
         h->service.script("GET", "/api/v1/packages",
                           reply(200, body("packages", {packageJson("a"), packageJson("b"), packageJson("c")})));
         (void)model->refreshPackages();
       },
       "Archive",
       {"PATCH", "/api/v1/packages/a"}},
      {TidewickSection::alerts,
       [&] { return page<AlertsView>()->findChild<QWidget*>("a1"); },
       [&] {
         h->service.script(
             "GET", "/api/v1/alerts",
             reply(200, body("alerts", {QJsonObject{{"id", "a1"}, {"title", "Lamp"}, {"status", "active"}},
                                        QJsonObject{{"id", "a3"}, {"title", "Chair"}, {"status", "active"}}})));
         (void)model->refreshAlerts();
       },
       "Pause",
       {"POST", "/api/v1/alerts/a1/pause"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TidewickSections::rawValue(c.section).toStdString());
    open(c.section);
    QPointer<QWidget> row = c.row();
    ASSERT_TRUE(row);
    h->service.clearRequests();
    QPointer<QMenu> menu;
    bool chosen = false;
    // Runs inside the menu's own event loop, if it has one.
    QTimer::singleShot(0, view.get(), [&] { c.change(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!menu) menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (row || !menu || chosen) return;
      chosen = true;
      for (QAction* a : menu->actions())
        if (a->text() == c.item) menu->setActiveAction(a);
      ASSERT_TRUE(menu->activeAction());
      QTest::keyClick(menu, Qt::Key_Return);
    });
    poll.start(10);
    const QPoint at = row->rect().center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, row->mapToGlobal(at));
    QApplication::sendEvent(row, &e);
    EXPECT_TRUE(spinUntil([&] { return chosen && !menu; })) << "the menu was closed and let go";
    poll.stop();
    EXPECT_FALSE(row) << "the rows were rebuilt while the menu was open";
    EXPECT_TRUE(spinUntil([&] { return h->service.count(c.request.first, c.request.second) == 1; }));
    ASSERT_TRUE(ModelHarness::settle(*model));
    settle();
  }
}

// Renders every page of the demo model in light and dark; the PNGs go to TIDEWICK_SHOT_DIR
// when it is set.
TEST(WindowShots, EveryPageInBothAppearances) {
  AppModel demo(true);
  const QString dir = qEnvironmentVariable("TIDEWICK_SHOT_DIR");
  for (bool dark : {false, true}) {
    for (TidewickSection s : {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts}) {
      const QImage img = MainView::snapshot(demo, s, dark, {1000, 660}, 2.0);
      ASSERT_EQ(img.size(), QSize(2000, 1320));
      // The page ground is the palette's, in the chosen appearance.
      const QColor ground = Ink::ground.value(dark).color();
      EXPECT_EQ(img.pixelColor(1990, 1310).rgb(), ground.rgb());
      // Something was drawn in the page column (text, cards).
      int inked = 0;
      for (int y = 0; y < img.height(); y += 4)
        for (int x = 420; x < img.width(); x += 4) inked += img.pixelColor(x, y).rgb() != ground.rgb();
      EXPECT_GT(inked, 2000) << TidewickSections::rawValue(s).toStdString();
      if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        img.save(dir + "/" + TidewickSections::rawValue(s) + (dark ? "-dark.png" : "-light.png"));
      }
    }
  }
}

}  // namespace

// With a tray the window only hides; without one it is the presence and closing it must end
// the application instead of leaving an invisible process behind.
TEST_F(Window, ClosingHidesOnlyWhenATrayKeepsTheApplication) {
  for (const bool tray : {true, false}) {
    MainWindow w(*model, TidewickSection::today);
    w.setAttribute(Qt::WA_DontShowOnScreen);
    w.setHideOnClose(tray);
    w.show();
    EXPECT_EQ(w.close(), !tray) << "tray " << tray;
    EXPECT_FALSE(w.isVisible());
  }
}

// At first launch the page, not the window with its menu bar, has the design's size.
TEST_F(Window, TheFirstFrameIsSizedForThePage) {
  platform::Defaults::standard().remove(Settings::mainWindowFrame.key());
  {
    MainWindow w(*model, TidewickSection::today);
    w.setAttribute(Qt::WA_DontShowOnScreen);
    w.menuBar()->addMenu(QStringLiteral("Tidewick"))->addAction(QStringLiteral("Quit"));
    w.show();
    settle();
    // The page's size, as much of it as the screen holds (the offscreen screen is narrower).
    const QSize room = w.screen()->availableGeometry().size().shrunkBy(w.windowHandle()->frameMargins());
    EXPECT_EQ(w.view()->size(),
              QSize(MainWindow::kWidth, MainWindow::kHeight).boundedTo(room - (w.size() - w.view()->size())));
    EXPECT_GT(w.height(), MainWindow::kHeight) << "the menu bar comes on top";
    w.hide();
  }
  platform::Defaults::standard().remove(Settings::mainWindowFrame.key());
}
